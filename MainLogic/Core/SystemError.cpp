#include "MainLogic/Core/SystemError.h"

#include <ios>
#include <sstream>

boost::system::error_code SystemErrorCode(const Platform::LastErrorValues& values) {
  if (values.system != 0) return {values.system, boost::system::system_category()};
  if (values.crt != 0) return {values.crt, boost::system::generic_category()};
  return {9920, boost::system::generic_category()};
}

boost::system::error_code LastSystemError() { return SystemErrorCode(Platform::ReadLastError()); }

namespace LogSystem {

std::string ErrorCodeText(const boost::system::error_code& code) {
  std::ostringstream text;
  text << '{' << code.category().name() << '#' << std::hex << std::uppercase << code.value() << ": "
       << code.message() << '}';
  return text.str();
}

}  // namespace LogSystem
