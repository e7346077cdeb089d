/*
 * Builds versioned keys and renders them for debugging, stopping the process on a user key that is
 * too long.
 */
#include "sedgeline/key.h"

#include "sedgeline/fatal.h"

namespace sedgeline::key {

InternalKey::InternalKey(brindle::Slice k, SeqNo s, ValueType t)
    : user_key(std::move(k)), seqno(s), value_type(t) {
  // KeyRange::encode_into stores key lengths as u16, and 65535 is the largest that fits.
  if (user_key.size() > MAX_KEY_SIZE) fatal("keys can be 65535 bytes in length");
}

std::string InternalKey::debug_string() const {
  return user_key.debug_string() + ":" + std::to_string(seqno) + ":" +
         value::debug_letter(value_type);
}

}  // namespace sedgeline::key
