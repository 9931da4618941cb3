// The registration exchange on a fresh relay stream, before any other task can see it.
#pragma once

#include <string>

#include "base/error.h"
#include "crypto/key.h"
#include "derp/frame.h"

namespace velmor::derp {

// Sends REGISTER, answers a challenge with its proof, and checks the REGISTER_ACK's region
// against `expect_region` (empty: no check). `addr` only names the relay in errors.
base::Error registerOn(Reader& r, Writer& w, const Key& pub, const crypto::PrivateKey& priv,
                       const std::string& expect_region, const std::string& addr);

}  // namespace velmor::derp
