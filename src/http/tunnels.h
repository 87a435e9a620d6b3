// Registration of an upgraded connection in its server's TunnelSet.
#pragma once

#include <cstdint>
#include <memory>

#include "http/conn.h"
#include "http/transport.h"

namespace qel::http {

// Registers the tunnel for as long as it lives; one whose request came in
// before a revocation that picks its peer is closed at once instead.
class TunnelRegistration {
public:
    TunnelRegistration(Conn& client, const std::shared_ptr<UpConn>& up);
    ~TunnelRegistration();
    TunnelRegistration(const TunnelRegistration&) = delete;
    TunnelRegistration& operator=(const TunnelRegistration&) = delete;

private:
    std::shared_ptr<TunnelSet> set_;
    std::uint64_t id_ = 0;
};

}  // namespace qel::http
