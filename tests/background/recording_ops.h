#pragma once
// Operations of the unbuilt subsystems replaced by recorders: each call is
// written down as its name followed by its arguments ("FetchAllEmails 7 3 f1").
#include <functional>
#include <string>

#include "support/background/background_env.h"

namespace background_test {

// Installs recorders for every background operation and job operation. A
// call for which `hook` is set runs the hook first (with the call's text).
// A recorder that answers an error answers what `answer` gives for the
// call's text (success when it is unset).
void InstallRecordingOperations(Recorder& recorder, std::function<void(const std::string&)> hook = nullptr,
                                std::function<ktl::Error(const std::string&)> answer = nullptr);

}  // namespace background_test
