// Boost.URL's compiled part for the Windows build, where Boost is used from
// headers only (see cmake/windows.cmake).
#include <boost/url/src.hpp>
