// SPDX-License-Identifier: BSD-2-Clause
// Files a run creates and must not leave behind (the host module's private copies), kept in a fixed
// table so that they can be removed from a signal handler as well as by their owners: when the process
// is told to end (SIGINT, SIGTERM, SIGHUP, SIGQUIT), when it dies of a fault the platform does not take,
// and when a sanitizer ends it after a report (its death callback). Removing a file that a loaded module
// was mapped from leaves the mapping in place.
#ifndef SATA_S3_SIM_LOADER_TEMPORARY_FILES_H_
#define SATA_S3_SIM_LOADER_TEMPORARY_FILES_H_

#include <string>

namespace s3sim {

// Notes a file to remove if the process ends early. A path too long for the table, or one more than it
// holds, is not noted (its owner still removes it on every ordinary path).
void NoteTemporaryFile(const std::string& path);
// The owner has removed (or kept) the file: it is no longer removed at an early end.
void ForgetTemporaryFile(const std::string& path);
// Async-signal-safe: removes every noted file.
void RemoveTemporaryFiles();
// For a program's main: removes the noted files when a termination signal arrives (and then lets the
// signal take its default action) or a sanitizer ends the process.
void RemoveTemporaryFilesAtEarlyEnd();

}  // namespace s3sim

#endif  // SATA_S3_SIM_LOADER_TEMPORARY_FILES_H_
