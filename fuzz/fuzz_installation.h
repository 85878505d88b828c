// The BBS installation of the fuzz targets and their seeds, written by the
// fixture builder: drive C: stands for the builder's root, the BBS lives in
// C:\SLBBS\ with two nodes (so region locking is on), users, an alias, and a
// "MAIL" subboard with outbound messages of every kind the scan meets.
#ifndef VANTOR_FUZZ_FUZZ_INSTALLATION_H_
#define VANTOR_FUZZ_FUZZ_INSTALLATION_H_

#include <map>
#include <string>

#include "platform/status.h"
#include "testing/bbsfixture/bbs_fixture.h"

namespace vantor::fuzz {

// Fills an empty builder (rooted where the files are to go) with the
// installation. variant 0 is the targets' own; others add messages and
// shapes for the seeds.
void DescribeInstallation(bbsfixture::BbsBuilder& bbs, int variant);

// Every regular file below root as its DOS path on drive C:.
std::map<std::string, std::string> ReadTree(const std::string& root);

// A fresh scratch directory, and its removal with everything in it.
std::string MakeScratchDir();
void RemoveTree(const std::string& root);

}  // namespace vantor::fuzz

#endif  // VANTOR_FUZZ_FUZZ_INSTALLATION_H_
