// Boost.URL compiled once for the Windows build, which has no Boost library
// of the build machine to link (see cmake/windows.cmake).
#include <boost/url/src.hpp>
