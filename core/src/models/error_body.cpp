/*
 * Describes how an error body is read and written: an outer object whose one key "error" holds the
 * detail.
 */
#include "models/error_body.h"

namespace sk::json {

using models::ErrorBody;

const RecordDesc& RecordTraits<ErrorDetail>::desc() {
  // The code and the message must be there; the four hints after them may be missing.
  static const RecordDesc d{"ErrorDetail",
                            {
                                required<&ErrorDetail::code>("code"),
                                required<&ErrorDetail::message>("message"),
                                defaulted<&ErrorDetail::retry_after_s>("retry_after_s"),
                                defaulted<&ErrorDetail::action>("action"),
                                defaulted<&ErrorDetail::web_url>("web_url"),
                                defaulted<&ErrorDetail::received>("received"),
                            }};
  return d;
}

const RecordDesc& RecordTraits<ErrorBody>::desc() {
  // Without "error" a body does not read as an `ErrorBody`.
  static const RecordDesc d{"ErrorBody", {required<&ErrorBody::error>("error")}};
  return d;
}

}  // namespace sk::json
