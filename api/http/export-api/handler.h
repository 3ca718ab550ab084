// The export endpoints: push rows to a data source's exporter and fetch the result. A data
// source without the exporter capability answers 501 without reading the request.
#pragma once

#include "internal/plugin-use-case/plugin_use_case.h"
#include "internal/tools/rest-service/rest_service.h"
#include "platform/http/http.h"

namespace export_api {

class Handler {
 public:
  Handler(const rest_service::Service& service, plugin_use_case::Interface* data_source)
      : service_(service), ds_(data_source) {}

  void Export(platform::http::Exchange& ex);
  void CreateArchive(platform::http::Exchange& ex);
  void ExportToArchive(platform::http::Exchange& ex);
  void DownloadArchive(platform::http::Exchange& ex);
  // Whether the data source exports; without, the routes answer 501 at once.
  bool Offers() const;

 private:
  plugin_use_case::ExporterInterface* Exporter(platform::http::Exchange& ex);
  void Fail(platform::http::Exchange& ex, const platform::Error& err);
  void Copy(platform::http::Exchange& ex, plugin_use_case::ReadCloser& stream, const char* what);

  const rest_service::Service& service_;
  plugin_use_case::Interface* ds_;
};

}  // namespace export_api
