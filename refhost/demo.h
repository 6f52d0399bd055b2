// The demo mode of the reference host program: `refhost --demo [options]`.
#pragma once

#include <string>

// Code page 932 bytes as UTF-8, for the terminal.
std::string utf8_from_cp932(const std::string& bytes);

// Runs the demo with the arguments that follow "--demo"; returns the program's exit code.
int run_demo(int argc, char** argv);
