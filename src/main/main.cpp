/*
 * Hands the command line to zelto::run, whose result is the exit status.
 */
#include "main/setup.hpp"

int main(int argc, char** argv) { return zelto::run(argc, argv); }
