// Owners for the objects that GMime, GLib and ldns hand out: each one is released by the
// function its library names for it, exactly once, on every path.
#pragma once

#include <glib-object.h>

#include <cstdlib>
#include <memory>

namespace tarvo::mail {

// Calls Release on the pointer; usable as the deleter of std::unique_ptr.
template <auto Release>
struct TReleaseWith {
  template <typename T>
  void operator()(T* p) const {
    Release(p);
  }
};

// A GObject (GMimeMessage, GMimeParser, GMimeStream, ...): one reference.
template <typename T>
using TGObject = std::unique_ptr<T, TReleaseWith<g_object_unref>>;
// Memory from g_malloc (g_mime_object_get_headers, g_mime_object_to_string, ...).
template <typename T>
using TGMemory = std::unique_ptr<T, TReleaseWith<g_free>>;
// Memory from malloc (ldns_rdf2str, ldns_pkt2wire, ...).
template <typename T>
using TCMemory = std::unique_ptr<T, TReleaseWith<std::free>>;

}  // namespace tarvo::mail
