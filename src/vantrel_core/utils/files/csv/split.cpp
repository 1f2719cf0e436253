// CSV splitter: cut a large CSV file into numbered part files by rows, by
// selected columns or by size.

#include "vc/module.hpp"

VC_MODULE(split, m) {}
