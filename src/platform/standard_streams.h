#pragma once

namespace halvo {

// Makes sure that descriptors 0, 1 and 2 are open, opening /dev/null onto each one that is
// closed. A program started with a standard stream closed would otherwise hand that number to
// the next descriptor it opens (a loop's wake-up, a socket, a file) and then read its own
// wake-ups as input, or write its output into that file. Called first thing in main, before
// anything else can open a descriptor. False when one could not be opened; the program must
// then stop.
bool ensureStandardStreamsOpen();

}  // namespace halvo
