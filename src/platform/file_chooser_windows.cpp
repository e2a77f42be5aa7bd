// windows.h first: the other system headers rely on its definitions.
#include <windows.h>

#include <objbase.h>
#include <shobjidl.h>

#include <optional>

#include "platform/desktop.h"

namespace bf {
namespace {

using Paths = std::vector<std::filesystem::path>;

// Releases a COM object when the scope ends.
template <class Interface>
class ComRef {
 public:
  ComRef() = default;
  ~ComRef() {
    if (object_ != nullptr) object_->Release();
  }
  ComRef(const ComRef&) = delete;
  ComRef& operator=(const ComRef&) = delete;

  Interface** put() { return &object_; }
  Interface* operator->() const { return object_; }
  Interface& operator*() const { return *object_; }

 private:
  Interface* object_ = nullptr;
};

// Each chosen item's file-system path, in the dialog's order; an item without one (a
// library or a phone's folder, say) discards the whole choice.
Paths chosen_paths(IFileOpenDialog& dialog) {
  ComRef<IShellItemArray> items;
  DWORD count = 0;
  if (FAILED(dialog.GetResults(items.put())) || FAILED(items->GetCount(&count))) return {};
  Paths paths;
  for (DWORD i = 0; i < count; ++i) {
    ComRef<IShellItem> item;
    PWSTR name = nullptr;
    if (FAILED(items->GetItemAt(i, item.put())) ||
        FAILED(item->GetDisplayName(SIGDN_FILESYSPATH, &name)) || name == nullptr)
      return {};
    paths.emplace_back(name);
    CoTaskMemFree(name);
  }
  return paths;
}

std::optional<Paths> run_dialog() {
  ComRef<IFileOpenDialog> dialog;
  if (FAILED(CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER,
                              IID_IFileOpenDialog, reinterpret_cast<void**>(dialog.put()))))
    return std::nullopt;  // no dialog to ask
  const COMDLG_FILTERSPEC all_files{L"All Files", L"*.*"};
  // Exactly multi-select: the dialog's own default flags are replaced, not extended.
  if (FAILED(dialog->SetFileTypes(1, &all_files)) ||
      FAILED(dialog->SetOptions(FOS_ALLOWMULTISELECT)))
    return Paths{};
  // No owner window; cancelling comes back as a failure too.
  if (FAILED(dialog->Show(nullptr))) return Paths{};
  return chosen_paths(*dialog);
}

}  // namespace

std::optional<std::vector<std::filesystem::path>> choose_files() {
  if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE)))
    return Paths{};
  std::optional<Paths> paths = run_dialog();
  CoUninitialize();
  return paths;
}

}  // namespace bf
