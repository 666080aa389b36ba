/*
 * Process entry point: run_program does the work and its result becomes the exit status.
 */
#include "run/program.h"

int main(int argc, char** argv) { return respaldo::run_program(argc, argv); }
