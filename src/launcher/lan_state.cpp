#include "launcher/lan_state.h"

namespace qel {

std::mutex lanMu;
lanConfig lanCfg;
std::shared_ptr<http::Listener> lanListener;
int lanPort = 0;
std::string lanErr;
http::Handler lanHandler;

}  // namespace qel
