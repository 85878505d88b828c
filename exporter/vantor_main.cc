/*
 * Hands the command line to RunExporter; if that returns, main yields 0.
 */
#include "exporter/exporter_run.h"

int main(int argc, char** argv) { vantor::exporter::RunExporter(argc, argv); }
