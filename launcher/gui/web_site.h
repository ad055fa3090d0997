#pragma once
// The start window's "Site" button: hands the project's web site to the desktop's default
// handler for web addresses and returns at once.

#include "platform/process.h"

namespace launcher {

// Looks the system's URL handler up on PATH and starts it with the site's address. Waits for
// nothing and keeps nothing; a failure is one line on standard output, "Site açılamadı: " and
// the message.
void openWebSite();

// openWebSite for any handler command whose program is a bare name to look up.
void openWebSiteWith(platform::Command handler);

}  // namespace launcher
