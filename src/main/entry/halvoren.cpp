// The process entry: the viewer takes no command-line arguments. The window
// loop has saved the state and sealed the custody log when program_main
// returns; the exit steps left then run, running workers get to finish, and
// the process ends without static destructors a late worker could meet.
#include "src/main/program.hpp"
#include "src/shell/exit_steps.hpp"

int main() { halvoren::shell::exit_after_steps(halvoren::main::program_main()); }
