#pragma once

#include <cstddef>
#include <string>

namespace kivo::host {

class Controller;
class HostedProgram;

/// Writes one fault report of the program into dir and keeps only the
/// newest `keep` reports there: the time, the image and its fingerprint,
/// the program and its task, what happened, the last line reported and the
/// call stack, the task statistics and the program's variables as a watch
/// prints them. Main thread, once the program runs no further cycle (or
/// with a cycle that does not end: its variables then read "(program
/// busy)"). Answers the report's path; throws std::runtime_error when it
/// cannot be written.
std::string writeFaultReport(Controller& controller, HostedProgram& program, const std::string& kind,
                             const std::string& what, const std::string& dir, std::size_t keep);

/// Throws std::runtime_error unless reports can be written into dir.
void checkFaultDirectory(const std::string& dir);

}  // namespace kivo::host
