// Built against the library's public include path only, like any user of
// the library: the public headers bring in no Boost.Asio, and the client's
// own header, which does, is out of reach. A failure here fails the build.

#include "Common/Utils.h"
#include "Ravix/RavixClientInterface.h"
#include "Ravix/RavixFrame.h"
#include "Ravix/RavixRecipe.h"
#include "Ravix/RavixRecipeInternal.h"
#include "Vantir/DataType.h"
#include "Vantir/VersionInfo.h"
#include "VantirException.h"

#ifdef BOOST_ASIO_DETAIL_CONFIG_HPP
#error "a public header of the protocol library includes Boost.Asio"
#endif

#if __has_include("Ravix/RavixClient.h")
#error "RavixClient.h is visible to users of the protocol library"
#endif

namespace fieldbus {}  // namespace fieldbus
