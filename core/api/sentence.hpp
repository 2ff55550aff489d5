#pragma once
// The one sentence the user sees for a core error.

#include <string>

#include "core/error/error.hpp"

namespace quorvella_core::api {

// Refusals read as they are, a blank one as the empty text; not-found errors name what is gone;
// everything the user cannot act on reads "Something went wrong. Try again." with the error in
// the log.
std::string sentence_for(Error err);

// A failed copy to a place the person chose: a full disk and a place that can't be written tell
// what to do; everything else is `sentence_for`'s.
std::string copy_out(Error err);

}  // namespace quorvella_core::api
