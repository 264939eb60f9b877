#pragma once
#include <string>

#include "common/secret_string.h"

namespace qv {

// Asks for a password on the controlling terminal with echo off (the prompt goes to the
// terminal too). Without a terminal it reads one line from standard input. A RuntimeError
// when neither can be read.
SecretString prompt_password(const std::string& prompt);

}  // namespace qv
