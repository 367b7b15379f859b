#pragma once

// The whole program run: start-up, dispatch, tear-down; returns the exit status.
int zentool_main(int argc, char **argv);
