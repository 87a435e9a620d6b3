// Registration of an upgraded connection in its server's TunnelSet.
#pragma once

#include <cstdint>
#include <memory>

#include "http/conn.h"
#include "http/transport.h"

namespace qel::http {

// Registers the tunnel for as long as it lives, unless its request came
// in before a revocation that picks its peer: that one must not open.
class TunnelRegistration {
public:
    TunnelRegistration(Conn& client, const std::shared_ptr<UpConn>& up);
    ~TunnelRegistration();
    TunnelRegistration(const TunnelRegistration&) = delete;
    TunnelRegistration& operator=(const TunnelRegistration&) = delete;
    bool refused() const { return set_ && id_ == 0; }

private:
    std::shared_ptr<TunnelSet> set_;
    std::uint64_t id_ = 0;
};

}  // namespace qel::http
