#pragma once
// A window whose page can run script text. The core hands callbacks to the page through
// this and nothing else; the Linux shell implements it on WebKitGTK.
#include <memory>
#include <string>

namespace pelliton {

class PageWindow {
 public:
  virtual ~PageWindow() = default;
  virtual const std::string& label() const = 0;
  // Thread-safe and non-blocking: the script is handed to the main thread and evaluated
  // there, in the order of hand-over. Nothing comes back; a failure is dropped.
  virtual void eval(std::string script) = 0;
};

using WindowHandle = std::shared_ptr<PageWindow>;

}  // namespace pelliton
