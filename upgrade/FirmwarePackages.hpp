// What the flows share about firmware files: loading, the identity lines (the chip family name UL prints
// too), the choice by storage.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "image/QXImage.hpp"

class CQXComm;

// Empty slots divide the groups of a multi-storage file.
using PackageList = std::vector<std::unique_ptr<CQXImage>>;

// Fills the list; the error code of the image that failed, or 0. checkMd5 also reads every package whole.
// handler names the command in the log lines.
int load_packages(const char *handler, const char *path, PackageList &packages, bool checkMd5 = false);
// A chip family's name from the table, else the type's own characters after unknownPrefix.
std::string family_name(ENUM_QXDEVICE_TYPE chipType, const char *unknownPrefix);
// The two identity lines of the package and its loader.
void print_identity(CQXImage &image);
// Packages chosen for the board, in list order; false after a failure that has been reported.
bool select_packages(const char *handler, PackageList &packages, CQXComm &comm, std::vector<CQXImage *> &selected);
