// Boost.JSON and Boost.URL compiled into the launcher itself, once, so that
// no build (the Windows one above all) needs Boost's compiled libraries.
#include <boost/json/src.hpp>
#include <boost/url/src.hpp>
