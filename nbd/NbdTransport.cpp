#include "NbdTransport.h"

namespace klv {

INbdTransport::~INbdTransport() = default;

}  // namespace klv
