#include "VMAttachments/schemes/VMAFPAttachment.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "VMAttachments/schemes/VMAttachmentConstants.h"
#include "VMAttachments/schemes/VMAttachmentSchemesBundle.h"
#include "VMAttachments/schemes/internal/ShareSchemeSupport.h"
#include "host/HXAttachmentCache.h"
#include "host/HXFileAttachment.h"
#include "host/HXFileAttachmentScheme.h"
#include "host/HXFileAttachmentTransferDelegate.h"
#include "platform/DispatchQueue.h"
#include "platform/Log.h"
#include "platform/ParsedURL.h"
#include "platform/SafeNames.h"
#include "platform/ShareMounter.h"

namespace vm {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kMountFailureText =
    "Could not mount AFP share. Ensure it is available and that the AFP URL prefix setting is "
    "correct in Velmora Server.";

// What the legacy URL escaping leaves alone: letters, digits and the characters that may
// appear in a URL. Everything else, "%" included, is escaped, so an already escaped
// setting is escaped again.
constexpr std::string_view kLegacyURLCharacters = "!$&'()*+,-./:;=?@_~#[]";

std::string CacheRelativePath(const HXFileAttachment& attachment) {
  std::shared_ptr<HXAttachmentCache> cache = HXAttachmentCache::sharedCache();
  return cache ? cache->relativeFilePathForObject(attachment) : std::string();
}

std::string Join(const std::vector<std::string>& parts, size_t from, size_t to,
                 std::string_view separator) {
  std::string out;
  for (size_t i = from; i < to; ++i) {
    if (i > from) out += separator;
    out += parts[i];
  }
  return out;
}

// Sets what the file system lets us set of the stored file's dates and mode. The values
// form a nil-terminated list (modification date, creation date, mode): a missing
// modification date sets nothing, a missing creation date sets only the modification date.
ErrorRef ApplyStoredFileAttributes(const fs::path& target, std::optional<Date> modify_date,
                                   std::optional<Date> create_date) {
  if (!modify_date) return nullptr;
  auto since_epoch =
      std::chrono::duration_cast<std::chrono::nanoseconds>(modify_date->time_since_epoch());
  timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = static_cast<time_t>(since_epoch.count() / 1000000000);
  times[1].tv_nsec = static_cast<long>(since_epoch.count() % 1000000000);
  if (times[1].tv_nsec < 0) {
    times[1].tv_nsec += 1000000000;
    times[1].tv_sec -= 1;
  }
  if (utimensat(AT_FDCWD, target.c_str(), times, 0) != 0) return PosixError(errno, target);
  if (!create_date) return nullptr;
  // Owner and group may read, write and search; others may read.
  if (chmod(target.c_str(), 0774) != 0) return PosixError(errno, target);
  // Linux offers no call that sets a file's creation (birth) time.
  return Error::WithDescription(
      NSPOSIXErrorDomain, ENOTSUP,
      fmt::format("{}: the creation date cannot be set on this system", target.string()));
}

// The last step of a copy, on the main queue.
void CompleteCopy(const std::shared_ptr<HXFileAttachmentTransferDelegate>& delegate,
                  const std::shared_ptr<HXFileAttachment>& attachment,
                  const std::shared_ptr<HXFileAttachmentSchemeHandler>& handler, bool downloading,
                  const std::optional<fs::path>& target) {
  std::string handler_text = handler ? handler->description() : "(null)";
  if (downloading) {
    if (attachment) {
      attachment->setAttachmentModifyDate(handler ? handler->attachmentModifyDate(attachment)
                                                  : std::nullopt);
    }
    ErrorRef error;
    if (!handler || !handler->completeAttachmentDownloadForObject(attachment, &error)) {
      PlainLog(fmt::format("{} - could not complete transfer to cache: {}", handler_text,
                           DescribeError(error)));
    }
  } else {
    if (attachment) attachment->setUploaded(true);
    ErrorRef error;
    if (!target || !attachment) {
      // Nothing to set the values on: the operation fails without an error.
    } else {
      error = ApplyStoredFileAttributes(*target, attachment->attachmentModifyDate(),
                                        attachment->attachmentCreateDate());
    }
    if (!target || !attachment || error) {
      PlainLog(
          fmt::format("{} - Failed to modify file cache modify date on share for "
                      "attachment {} - {}",
                      handler_text, DescribeRecord(attachment.get()), DescribeError(error)));
    }
  }
  if (delegate) delegate->finishedTransferForAttachment(handler.get(), attachment);
}

template <typename T>
T ContextValue(const BWCopyContext& info, std::string_view key) {
  auto it = info.find(key);
  if (it == info.end()) return T{};
  if (const T* value = std::any_cast<T>(&it->second)) return *value;
  return T{};
}

}  // namespace

fs::path AppendPathComponent(const fs::path& base, std::string_view relative) {
  while (!relative.empty() && relative.front() == '/') relative.remove_prefix(1);
  if (relative.empty()) return base;
  if (base.empty()) return fs::path(relative);
  return base / fs::path(relative);
}

BWCopyContext MakeCopyContext(const std::shared_ptr<HXFileAttachmentTransferDelegate>& delegate,
                              const std::shared_ptr<HXFileAttachment>& attachment,
                              const std::shared_ptr<HXFileAttachmentSchemeHandler>& handler,
                              std::optional<fs::path> target_url) {
  BWCopyContext context;
  if (!delegate) return context;
  context.emplace(std::string(kVMAFPContextDelegate), delegate);
  if (!attachment) return context;
  context.emplace(std::string(kVMAFPContextAttachment), attachment);
  if (!handler) return context;
  context.emplace(std::string(kVMAFPContextSchemeHandler), handler);
  if (target_url) {
    context.emplace(std::string(kVMAFPContextTargetURL), std::move(*target_url));
  } else {
    context.emplace(std::string(kVMAFPContextDownloading), true);
  }
  return context;
}

void statusCallback(const FSFileOperation&, const fs::path&, int stage, std::int32_t status,
                    const FSOperationStatus* status_dictionary, const BWCopyContext& info) {
  auto delegate =
      ContextValue<std::shared_ptr<HXFileAttachmentTransferDelegate>>(info, kVMAFPContextDelegate);
  auto attachment = ContextValue<std::shared_ptr<HXFileAttachment>>(info, kVMAFPContextAttachment);
  auto handler = ContextValue<std::shared_ptr<HXFileAttachmentSchemeHandler>>(
      info, kVMAFPContextSchemeHandler);
  std::optional<fs::path> target;
  if (info.count(kVMAFPContextTargetURL) != 0) {
    target = ContextValue<fs::path>(info, kVMAFPContextTargetURL);
  }
  if (status != 0) {
    // A failed store leaves no empty placeholder where its file was to go.
    if (target) rmdir(target->c_str());
    SendGotError(delegate.get(), handler.get(), Error::Make(NSOSStatusErrorDomain, status));
    return;
  }
  if (status_dictionary == nullptr) return;
  if (stage == kFSOperationStageComplete) {
    bool downloading = ContextValue<bool>(info, kVMAFPContextDownloading);
    MainQueue::shared().async([delegate, attachment, handler, downloading, target] {
      CompleteCopy(delegate, attachment, handler, downloading, target);
    });
  } else if (stage == kFSOperationStageRunning) {
    std::int64_t completed = status_dictionary->bytesComplete;
    std::int64_t total = status_dictionary->totalBytes;
    // Whole-number division: the fraction stays 0 until the copy is done, then reads 1.
    // Hosts rely on that coarse value.
    double fraction = 0;
    if (completed != 0 && total != 0) fraction = static_cast<float>(completed / total);
    if (delegate) delegate->transferProgressUpdate(fraction, completed, total);
  }
}

VMAFPAttachment::VMAFPAttachment(std::shared_ptr<HXFileAttachmentScheme> scheme)
    : HXFileAttachmentSchemeHandler(std::move(scheme)) {}

VMAFPAttachment::~VMAFPAttachment() { VolumeWatcher::shared().removeObserver(this); }

void VMAFPAttachment::sendGotErrorOnMainQueue(
    const std::shared_ptr<HXFileAttachmentTransferDelegate>& delegate, ErrorRef error) {
  MainQueue::shared().async([self = sharedSelf(), delegate, error = std::move(error)] {
    SendGotError(delegate.get(), self.get(), error);
  });
}

std::shared_ptr<VMAFPAttachment> VMAFPAttachment::sharedSelf() {
  return std::static_pointer_cast<VMAFPAttachment>(shared_from_this());
}

void VMAFPAttachment::logLine(std::string_view message) const {
  PlainLog(fmt::format("{} - {}", description(), message));
}

ArchivedDictionary VMAFPAttachment::connectionInfo() {
  std::lock_guard lock(info_mu_);
  if (!connection_info_) {
    std::optional<Bytes> data;
    if (fileAttachmentScheme()) data = fileAttachmentScheme()->infoData();
    std::optional<ArchivedDictionary> archived;
    if (data) archived = UnarchiveDictionary(*data);
    connection_info_ = archived.value_or(ArchivedDictionary{});
  }
  return *connection_info_;
}

std::optional<std::string> VMAFPAttachment::connectionInfoString(std::string_view key) {
  return ArchivedString(connectionInfo(), key);
}

void VMAFPAttachment::setConnectionInfoValue(std::string_view key,
                                             std::optional<ArchivedValue> value) {
  connectionInfo();
  std::lock_guard lock(info_mu_);
  if (value) {
    connection_info_->insert_or_assign(std::string(key), std::move(*value));
  } else if (auto it = connection_info_->find(key); it != connection_info_->end()) {
    connection_info_->erase(it);
  }
}

std::optional<fs::path> VMAFPAttachment::volumePath() const {
  std::lock_guard lock(state_mu_);
  return volume_path_;
}

void VMAFPAttachment::setVolumePath(std::optional<fs::path> path) {
  std::lock_guard lock(state_mu_);
  volume_path_ = std::move(path);
}

std::optional<fs::path> VMAFPAttachment::sharePath() const {
  std::lock_guard lock(state_mu_);
  return share_path_;
}

void VMAFPAttachment::setSharePath(std::optional<fs::path> path) {
  std::lock_guard lock(state_mu_);
  share_path_ = std::move(path);
}

void VMAFPAttachment::mountShareWithCallback(MountCallback callback) {
  if (isVolumeMounted()) {
    callback(true, nullptr);
    return;
  }
  std::string server = connectionInfoString(kVMAFPAttachmentServerPath).value_or("");
  std::optional<ParsedURL> url = ParseURL(PercentEncode(server, kLegacyURLCharacters));
  if (!url) {
    // The share URL cannot be built from this setting.
    // The setting may carry a password ("smb://user:secret@host/share"): never logged.
    PlainLog("Invalid share URL: a URL of the form scheme://host/share is needed");
    callback(false, Error::WithDescription(kVMAFPAttachmentDomain, 100,
                                           VMLocalizedString(kMountFailureText)));
    return;
  }
  // The first component is "/", then the share name; whatever follows is the folder inside
  // the share that serves as the root.
  std::vector<std::string> components{"/"};
  for (std::string& c : url->pathComponents()) components.push_back(std::move(c));
  size_t mount_count = components.size() >= 3 ? 2 : components.size();
  std::string share_path = Join(components, 0, mount_count, "");
  std::optional<std::string> sub_path;
  if (components.size() > mount_count)
    sub_path = Join(components, mount_count, components.size(), "/");

  // The folder inside the share becomes the root of every stored file: it must not climb.
  if (ErrorRef refused = CheckRelativePath(sub_path.value_or(""), "folder inside the share")) {
    logLine(DescribeError(refused));
    callback(false, refused);
    return;
  }

  ShareMountRequest request;
  request.share_url = url->scheme + "://" + url->host;
  if (url->port) request.share_url += ":" + std::to_string(*url->port);
  request.share_url += PercentEncode(share_path, "/");
  request.sub_path = sub_path;
  request.user = connectionInfoString(kVMAFPAttachmentUsername);
  request.password = connectionInfoString(kVMAFPAttachmentPassword);

  std::shared_ptr<VMAFPAttachment> self = sharedSelf();
  int result = ShareMounter::shared()->mountURLAsync(
      request, [self, sub_path, callback](int status, std::vector<fs::path> mount_points) {
        self->mountCompleted(status, mount_points, sub_path, callback);
      });
  if (result != 0) {
    // A refusal with a negative code has no error to show for it, on purpose.
    callback(false, result > 0 ? PosixError(result) : nullptr);
  }
}

void VMAFPAttachment::mountCompleted(int status, const std::vector<fs::path>& mount_points,
                                     const std::optional<std::string>& sub_path,
                                     const MountCallback& callback) {
  if (status != 0 || mount_points.empty()) {
    std::optional<fs::path> volume = volumePath();
    logLine(fmt::format("failed to mount volume {} - (null)",
                        volume ? volume->string() : std::string("(null)")));
    callback(false, nullptr);
    return;
  }
  fs::path volume = mount_points.front();
  setVolumePath(volume);
  setSharePath(sub_path ? AppendPathComponent(volume, *sub_path) : volume);
  std::weak_ptr<VMAFPAttachment> weak = sharedSelf();
  VolumeWatcher::shared().addObserver(this, [weak](const Notification& notification) {
    if (std::shared_ptr<VMAFPAttachment> handler = weak.lock()) {
      handler->volumeUnmounted(notification);
    }
  });
  setVolumeMounted(true);
  callback(true, nullptr);
}

bool VMAFPAttachment::mountShareReturningError(ErrorRef* error) {
  struct Outcome {
    std::mutex mu;
    bool done = false;
    bool success = false;
    ErrorRef error;
  };
  auto outcome = std::make_shared<Outcome>();
  mountShareWithCallback([outcome](bool success, ErrorRef mount_error) {
    std::lock_guard lock(outcome->mu);
    if (!success) outcome->error = std::move(mount_error);
    outcome->success = success;
    outcome->done = true;
  });
  auto done = [&] {
    std::lock_guard lock(outcome->mu);
    return outcome->done;
  };
  while (!done()) {
    MainQueue::shared().runUntil(std::chrono::steady_clock::now() + std::chrono::milliseconds(500));
  }
  std::lock_guard lock(outcome->mu);
  if (!outcome->success && error != nullptr) *error = outcome->error;
  return outcome->success;
}

void VMAFPAttachment::volumeUnmounted(const Notification& notification) {
  auto it = notification.userInfo.find(NSDevicePath);
  if (it == notification.userInfo.end()) return;
  std::optional<fs::path> volume = volumePath();
  if (!volume || it->second != volume->string()) return;
  setVolumePath(std::nullopt);
  setSharePath(std::nullopt);
  setVolumeMounted(false);
  VolumeWatcher::shared().removeObserver(this);
}

bool VMAFPAttachment::retrieveAttachment(
    const std::shared_ptr<HXFileAttachment>& attachment, const fs::path& to_path,
    const std::shared_ptr<HXFileAttachmentTransferDelegate>& delegate, ErrorRef*) {
  if (delegate) delegate->willReceiveAttachment(this, attachment, nullptr);
  std::shared_ptr<VMAFPAttachment> self = sharedSelf();
  if (ErrorRef refused =
          attachment ? CheckAttachmentLocation(attachment->name(), CacheRelativePath(*attachment))
                     : PosixError(EINVAL)) {
    logLine(fmt::format("Refusing to retrieve attachment {} - {}", DescribeRecord(attachment.get()),
                        DescribeError(refused)));
    sendGotErrorOnMainQueue(delegate, refused);
    return true;
  }
  mountShareWithCallback([self, attachment, to_path, delegate](bool success, ErrorRef error) {
    if (!success) {
      self->sendGotErrorOnMainQueue(delegate, error);
      return;
    }
    fs::path source;
    if (std::optional<fs::path> share = self->sharePath()) {
      source = AppendPathComponent(AppendPathComponent(*share, CacheRelativePath(*attachment)),
                                   attachment->name());
    }
    BWCopyContext context = MakeCopyContext(delegate, attachment, self, std::nullopt);
    fs::path destination = AppendPathComponent(to_path, attachment->name());
    ErrorRef copy_error;
    if (!bwPerformAsyncCopyFromURL(source, destination, std::move(context), &statusCallback,
                                   &copy_error)) {
      self->logLine(fmt::format("Failed to copy file on share for retrieval - {}",
                                DescribeError(copy_error)));
      PlainLog(fmt::format("file path: {}", DescribePath(source)));
      MainQueue::shared().async([self, delegate, copy_error] {
        if (delegate) delegate->gotCriticalError(self.get(), copy_error);
      });
    }
  });
  return true;
}

bool VMAFPAttachment::storeFile(const fs::path& file, const std::string& at_path,
                                const std::shared_ptr<HXFileAttachment>& attachment,
                                const std::shared_ptr<HXFileAttachmentTransferDelegate>& delegate,
                                ErrorRef*) {
  if (delegate) delegate->willSendAttachment(this, attachment);
  std::shared_ptr<VMAFPAttachment> self = sharedSelf();
  if (ErrorRef refused =
          attachment ? CheckAttachmentLocation(attachment->name(), at_path) : PosixError(EINVAL)) {
    logLine(fmt::format("Unable to create directory for attachment {} - {}",
                        DescribeRecord(attachment.get()), DescribeError(refused)));
    sendGotErrorOnMainQueue(delegate, refused);
    return true;
  }
  mountShareWithCallback([self, file, at_path, attachment, delegate](bool success, ErrorRef error) {
    if (!success) {
      self->sendGotErrorOnMainQueue(delegate, error);
      return;
    }
    std::optional<fs::path> share = self->sharePath();
    fs::path target;
    std::vector<fs::path> created;
    ErrorRef folder_error;
    if (share) {
      target = AppendPathComponent(AppendPathComponent(*share, at_path), attachment->name());
      struct stat st;
      if (lstat(target.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
        // Someone's file is there already: the store fails rather than replace it.
        folder_error = PosixError(EEXIST, target);
      } else {
        // The folder is made at the target's own path: the copy then replaces that empty
        // folder with the file, which gives the layout retrieval expects.
        folder_error = CreateMissingFolders(target, 0777, &created);
      }
    } else {
      folder_error = PosixError(ENOENT);
    }
    if (folder_error) {
      RemoveCreatedFolders(created);
      self->logLine(fmt::format("Unable to create directory for attachment {} - {}",
                                DescribeRecord(attachment.get()), DescribeError(folder_error)));
      MainQueue::shared().async([self, delegate, folder_error] {
        SendGotError(delegate.get(), self.get(), folder_error);
      });
      return;
    }
    BWCopyContext context = MakeCopyContext(delegate, attachment, self, target);
    ErrorRef copy_error;
    if (!bwPerformAsyncCopyFromURL(file, target, BWCopyExisting::kKeep, std::move(context),
                                   &statusCallback, &copy_error)) {
      RemoveCreatedFolders(created);
      self->logLine(
          fmt::format("Could not save attachment to share - {}", DescribeError(copy_error)));
      MainQueue::shared().async([self, delegate, copy_error] {
        if (delegate) delegate->gotCriticalError(self.get(), copy_error);
      });
    }
  });
  return true;
}

std::optional<Date> VMAFPAttachment::attachmentModifyDate(
    const std::shared_ptr<HXFileAttachment>& attachment) {
  if (!isVolumeMounted() || !attachment ||
      CheckAttachmentLocation(attachment->name(), CacheRelativePath(*attachment))) {
    return std::nullopt;
  }
  std::optional<fs::path> share = sharePath();
  fs::path path;
  if (share) {
    path = AppendPathComponent(AppendPathComponent(*share, CacheRelativePath(*attachment)),
                               attachment->name());
  }
  ErrorRef error;
  std::optional<Date> date = FileModificationDate(path, &error);
  if (!date) {
    logLine(fmt::format("Couldn't get attributes for attachment on AFP share - {}",
                        DescribeError(error)));
  }
  return date;
}

std::optional<fs::path> VMAFPAttachment::attachmentURL(const std::shared_ptr<HXFileAttachment>&) {
  return std::nullopt;
}

}  // namespace vm
