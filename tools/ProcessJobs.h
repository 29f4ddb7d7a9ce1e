// SPDX-License-Identifier: BSD-2-Clause
// Work done one child process each, a number at a time: what `s3sim run A.json B.json ...` plays its
// scenarios with, since a process holds one platform at a time (the machine's memory sits at fixed
// addresses). A child hands back a list of text fields and its exit status; a child that ends without
// handing anything back (killed by a signal) is reported as such.
#ifndef SATA_S3_TOOLS_PROCESS_JOBS_H_
#define SATA_S3_TOOLS_PROCESS_JOBS_H_

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace s3sim::tool {

struct JobOutput {
  int exit_status = 0;
  std::vector<std::string> fields;
};

struct JobResult {
  // The child's output when it ended by exit after handing it back; otherwise nullopt and `why` says how it
  // ended ("ended by signal 11 (Segmentation fault)").
  std::optional<JobOutput> output;
  std::string why;
};

// Runs job(i) for every i below `count` in a child process of its own, at most `at_once` at a time, and
// calls done(i, result) in this process as each ends (in the order they end). The child ends with
// _exit(job's exit status) once its fields are handed back, so none of this process's exit handlers or
// stream buffers run twice. Throws ToolError when no child can be started.
void RunJobs(size_t count, unsigned at_once, const std::function<JobOutput(size_t)>& job,
             const std::function<void(size_t, const JobResult&)>& done);

}  // namespace s3sim::tool

#endif  // SATA_S3_TOOLS_PROCESS_JOBS_H_
