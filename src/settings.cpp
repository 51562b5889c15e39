// SPDX-License-Identifier: MIT
#include "settings.h"

// Set once by main, before the listener starts; read-only after that.
int clientPort = 0;
std::string serverHost;
int serverPort = 0;
