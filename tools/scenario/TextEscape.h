// SPDX-License-Identifier: BSD-2-Clause
// Text from a scenario file, made safe to print: a control character in a description, a key or a value
// could otherwise end a line of the trace or of an error and start one that looks like the tool's own.
#ifndef SATA_S3_TOOLS_TEXT_ESCAPE_H_
#define SATA_S3_TOOLS_TEXT_ESCAPE_H_

#include <string>
#include <string_view>

namespace s3sim::tool {

// The text with every ASCII control character and DEL written as an escape: \n, \r, \t, or \xHH.
std::string EscapeControls(std::string_view text);

}  // namespace s3sim::tool

#endif  // SATA_S3_TOOLS_TEXT_ESCAPE_H_
