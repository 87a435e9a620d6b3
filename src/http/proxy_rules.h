// The reverse proxy's header rules as small pure functions: what goes to
// the backend, what comes back, and which requests may be sent twice.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/container/small_vector.hpp>

#include "http/handler.h"

namespace qel::http {

// Removes the fields that concern only one hop: Connection and every field
// it names, and the fixed hop-by-hop set. "Te: trailers" is end-to-end in
// effect (it says the client takes trailers) and is kept when keepTe.
void removeHopByHop(Headers& h, bool keepTeTrailers = false);

// What a message's Connection fields name, as one list, gathered before
// any field goes. It is short as a rule ("keep-alive", "close"), so the
// copy seldom allocates. Fields: any range of FieldView (Headers, ReplyHead).
template <class Fields>
std::string connectionList(const Fields& fields) {
    std::string list;
    for (const FieldView f : fields)
        if (iequals(f.name, "Connection")) list.append(f.value).push_back(',');
    return list;
}

// Such a list split once and sorted, so each field is judged in a few
// comparisons: the list walked again for every field would make a head of
// many fields and a long list cost their product.
class ConnectionNames {
public:
    explicit ConnectionNames(std::string list) : list_(std::move(list)) { index(); }
    ConnectionNames(const ConnectionNames&) = delete;
    ConnectionNames& operator=(const ConnectionNames&) = delete;
    bool contains(std::string_view name) const;

private:
    void index();
    const std::string list_;
    boost::container::small_vector<std::string_view, 4> names_;   // into list_
};

// Whether a field concerns only one hop: one of the fixed hop-by-hop set,
// or one the message's Connection fields name. Host never goes that way.
bool forThisHop(std::string_view name, const ConnectionNames& connection);

// Whether a field may stand in a trailer section at all. A recipient needs
// the fields that frame or route a message, authenticate it, modify a
// request, control a reply or describe the content before the content, so
// in a trailer they are meaningless at best and a way around the checks
// made on the header at worst; those are dropped, every other one passes.
bool allowedInTrailer(std::string_view name);

// Whether a trailer field of a forwarded request goes on to the backend:
// one a trailer may carry, not hop-by-hop, and none of those the proxy or
// its director (directorField) sets or removes in the header, which the
// backend must be able to trust for the whole message.
bool requestTrailerPasses(std::string_view name, const ConnectionNames& connection,
                          const std::function<bool(std::string_view)>& directorField);

// The protocols the request offers to switch to ("websocket"), as the
// client listed them, or "". An HTTP/1.0 request offers none: its Upgrade
// predates the mechanism and is ignored.
std::string upgradeType(const Request& r);

// Whether a 101's Upgrade names protocols the request offered: the server
// picks among them, so it may name fewer, but none other.
bool upgradeAccepted(std::string_view offered, std::string_view chosen);

// The IP of a peer text "a.b.c.d:port" / "[v6]:port", without brackets.
std::string clientIp(std::string_view peer);

// The header block of the outgoing copy of a request: end-to-end fields,
// the upgrade it asks for, X-Forwarded-For, the director's changes, and the
// framing of the body the request now holds. upstreamHostPort fills in a
// missing Host.
Headers outgoingHeaders(const Request& r, std::string_view upstreamHostPort,
                        const std::function<void(const Request&, Headers&)>& director);

// The request line and header block as the backend receives them, written
// over `head`.
void requestHead(const Request& r, const Headers& out, std::string& head);

// Whether a request may go again on a new connection after a reused one
// failed before any reply: only what a client may replay on its own, and
// never one whose body was already (partly) streamed away.
bool replayable(const Request& r);

}  // namespace qel::http
