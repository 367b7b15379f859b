// A loader file is read as one only from a path containing ".bin"; any other is opened as a package. A loader
// behind such a path gets the rule, not the package's note.
#pragma once

class CQXImage;

// The open failed with a package's tag error although the file is a loader.
bool is_misnamed_loader(const CQXImage &image, int openResult, const char *path);
void print_loader_path_note();
