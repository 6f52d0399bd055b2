// The stress mode of the reference host program: `refhost --stress [options]`.
#pragma once

// Runs the seeded stress run with the arguments that follow "--stress"; returns the exit code
// (0 when every check passed).
int run_stress(int argc, char** argv);
