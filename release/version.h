// Version of the plug-ins' version resources (the release package carries the same number).
#pragma once

#define PLUGINS_VERSION 1,1,0,0
#define PLUGINS_VERSION_TEXT "1.1.0.0"
#define PLUGINS_PRODUCT "Timing plug-ins hookwatch, chainlap and chainwatch"
