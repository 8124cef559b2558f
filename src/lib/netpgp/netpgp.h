#pragma once
// The legacy key tool: an external program, "zevUVIvoz", in the folder of
// the program's executable, that exports a secret key of an older keyring as
// armored text. It is run without a shell, with a bound on its output and on
// its running time. The passphrase never appears on its command line: the
// tool is told to read it from standard input, where it is written
// unchanged and then closed.
#include <chrono>
#include <string>
#include <vector>

#include "base/error.h"

namespace netpgp {

inline constexpr const char* kToolName = "zevUVIvoz";
// The flag that tells the tool its passphrase comes on standard input.
inline constexpr const char* kPassphraseStdinFlag = "--passphrase-stdin";
inline constexpr const char* kInvalidPassphrase = "Invalid passphrase provided";

// The folder the tool is looked for in: the executable's, or the one a test set.
std::string ToolDir();
// Tests: another folder ("" restores the executable's).
void SetToolDirForTesting(const std::string& dir);
// Tests: how long a run may take before the tool is killed (0 restores the
// program's bound of 60 s).
void SetToolTimeoutForTesting(std::chrono::milliseconds timeout);

// Runs the tool with exactly `args` (no shell, the environment unchanged),
// writes `input` to its standard input and closes it, and answers its
// standard output and standard error together. A tool that cannot be
// started or ends with another status than 0 answers an error whose text
// is that output ("" when it wrote nothing).
ktl::Result<std::string> ExecuteCommand(const std::vector<std::string>& args, const std::string& input = "");

// Exports the secret key `keyId` into a temporary file ("priv_key.asc"
// followed by digits, created exclusively and owner-only, removed on every
// path) and answers the file's content. A wrong passphrase answers
// "Invalid passphrase provided" followed by the rest of that line of the
// tool's output.
ktl::Result<std::string> GetPrivateKeyContent(const std::string& keyId, const std::string& passphrase);

// The error text for a failed export's output (see GetPrivateKeyContent).
std::string InvalidPassphraseText(const std::string& output);

}  // namespace netpgp
