/*
 * Decides when a failed open is a loader read as a package, and prints the note asking for a path
 * containing .bin.
 */
#include "upgrade/LoaderPathRule.hpp"

#include <cstdio>

#include "image/QXBoot.hpp"
#include "console/Output.hpp"
#include "image/QXImage.hpp"

bool is_misnamed_loader(const CQXImage &image, int openResult, const char *path)
{
    return openResult == -4 && !image.IsLoaderFile && is_update_loader(path);
}

void print_loader_path_note()
{
    out_puts("Note:loader file is read as loader only when its path contains .bin,please rename it\r");
}
