// The archive class: shared declarations of its source files.
//
// Every operation of `Packfold` is a class method (two are static methods)
// that reaches its siblings and `DEFAULT_CHUNK_SIZE` through the class it was
// called on, so a subclass may replace any of them.  Each source file adds its
// operations to an `Ops` list; packfold.cpp assembles the class from them in
// the class's own order.
#pragma once

#include "vc/function.hpp"
#include "vc/glue.hpp"
#include "vc/interp.hpp"

#include <initializer_list>
#include <utility>
#include <vector>

namespace packfold {

namespace py = pybind11;

struct Op {
    enum Kind { ClassMethod, StaticMethod };
    Kind kind;
    // A class method lists `cls` as its first parameter; its body gets the
    // class as c[0].  `qualname` is filled in by the frame.  Annotations are
    // texts, never evaluated.
    vc::FunctionSpec decl;
    vc::Body body;
};

using Ops = std::vector<Op>;

// {"name", "annotation text"}, ...  ("return" for the result).
using vc::annotations;

// compress.cpp: compress, compress_to_stream, _normalize_sources, the six
// writers, _copy_stream, _make_arcname and the two adders.
void add_compression(Ops& ops);
// extract.cpp: extract, extract_from_stream, the four member extractors
// and _ensure_within_root.
void add_extraction(Ops& ops);
// verify.cpp: verify, hash_file and the three checks.
void add_verification(Ops& ops);

}  // namespace packfold
