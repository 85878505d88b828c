// The dialogue of vantorcf: the questions, always all of them and always in
// the same order, then the record written and confirmed.
#ifndef VANTOR_CONFIGURE_DIALOGUE_H_
#define VANTOR_CONFIGURE_DIALOGUE_H_

#include <string>

#include "configure/keyboard.h"
#include "exporter/exporter_config.h"

namespace vantor::configure {

// Clears the screen, shows the title and asks every question, starting
// from an all-zero record. A rejected number stops the program (106).
exporter::ExporterConfig AskConfiguration(Keyboard& keyboard);

// The whole program: the questions, the configuration file written (path;
// VANTOR.CFG when empty; a failure stops the program with its error code),
// the confirmation and the wait for RETURN. Input that ends before the
// last question is answered writes nothing and stops with exit status 65.
void RunConfiguration(const std::string& path = "");

}  // namespace vantor::configure

#endif  // VANTOR_CONFIGURE_DIALOGUE_H_
