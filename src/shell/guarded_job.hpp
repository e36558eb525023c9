#pragma once
// A job's escaping exception is a panic of that worker: the job board
// writes the panic log (with the worker's thread name and backtrace) and
// the failure still travels back on the job's channel as text; the process
// goes on.
#include <exception>

#include "src/shell/panic.hpp"

namespace halvoren::shell {

// Writes the panic log of a caught worker exception (unless suppressed)
// and prints the default report on standard error.
void log_worker_panic(std::exception_ptr e);

}  // namespace halvoren::shell
