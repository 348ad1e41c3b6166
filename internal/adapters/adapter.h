// The one way a service reaches a consumer. A consumer declares the narrow interface I it needs,
// in its own header, and holds it as std::shared_ptr<const I>. Adapter<I> satisfies I by
// forwarding every call to one concrete service, which it refers to: the service provider owns
// every service for the life of the process, so the reference stays valid for as long as anything
// built from the provider runs. The adapters for one consumer live in one header of this
// directory, named after the consumer (admin.h for the admin handlers).
//
//   auto tags = adapters::Adapt<admin::TagRepository>(provider.TagRepository());
//   group.Get("/tag", admin::TagHandler(tags));
//
// Tests that wire real services to a consumer use the same adapters; unit tests hand in fakes.
#pragma once

#include <memory>
#include <utility>

namespace adapters {

// Specialised once per interface, in the header of its consumer.
template <class Interface>
class Adapter;

// The adapter of Interface over service, shared by whoever holds it.
template <class Interface, class Service>
std::shared_ptr<const Interface> Adapt(Service&& service) {
  return std::make_shared<const Adapter<Interface>>(std::forward<Service>(service));
}

}  // namespace adapters
