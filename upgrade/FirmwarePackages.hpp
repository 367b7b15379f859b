// What the flows share about firmware files: loading, the identity lines (the chip family name UL prints
// too), the choice by storage.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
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
// The packages of a multi-storage file UF runs on a board: the first group (the packages from the start or a
// divider to the next divider) whose first package is for a storage of the board, or the first package for
// any storage (storage 0). Entries are the packages' storages in file order, with nullopt for a divider.
// boardStorage gives the board's storage mask; it is asked once, only when a package names a storage, and
// false from it ends the choice with false. Indexes of the chosen entries go to chosen.
bool choose_package_group(const std::vector<std::optional<uint32_t>> &entries,
                          const std::function<bool(uint32_t &mask)> &boardStorage, std::vector<size_t> &chosen);
// Packages chosen for the board, in list order; false after a failure that has been reported.
bool select_packages(const char *handler, PackageList &packages, CQXComm &comm, std::vector<CQXImage *> &selected);
