/*
 * The entry point; all the work is handed to zentool_main with the arguments unchanged.
 */
#include "app/Startup.hpp"

int main(int argc, char **argv) { return zentool_main(argc, argv); }
