// Which back end a socket gets: the system's, or the one a test put in its
// place (SocketBackEnd.h).
#include "SocketBackEnd.h"

#include <utility>

namespace {

TSocketBackEnd::TFactory& Factory()
{
    static TSocketBackEnd::TFactory factory;
    return factory;
}

} // namespace

std::unique_ptr<TSocketBackEnd> TSocketBackEnd::Create(TEvents& events)
{
    if (const TFactory& factory = Factory())
        return factory(events);
    return CreateSystem(events);
}

void TSocketBackEnd::SetFactory(TFactory factory) { Factory() = std::move(factory); }
