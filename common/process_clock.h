#pragma once

// Elapsed real time since the process started, counted in whole milliseconds
// and given in seconds, the unit of every timing line on the console.
double elapsedSeconds();
