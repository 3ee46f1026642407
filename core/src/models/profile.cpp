/*
 * Ties the profile's keys to optional members, each defaulted so that an absent key leaves none,
 * and picks the name to show.
 */
#include "models/profile.h"

namespace sk::json {

using models::Me;

const RecordDesc& RecordTraits<Me>::desc() {
  static const RecordDesc d{"Me",
                            {
                                defaulted<&Me::user_id>("user_id"),
                                defaulted<&Me::login>("login"),
                                defaulted<&Me::display_name>("display_name"),
                                defaulted<&Me::email>("email"),
                                defaulted<&Me::tenant>("tenant"),
                                defaulted<&Me::has_2fa>("has_2fa"),
                                defaulted<&Me::avatar_url>("avatar_url"),
                            }};
  return d;
}

}  // namespace sk::json

namespace sk::models {

// Only presence counts: with no display name and the login "ann" the result is "ann", while a
// display name held as empty text is returned as it is.
std::string Me::shown_name() const {
  return display_name.value_or(login.value_or(std::string()));
}

}  // namespace sk::models
