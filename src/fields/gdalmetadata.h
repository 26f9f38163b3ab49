// GDAL's metadata field (GDAL_METADATA, 42112): an XML list of items, each
// of the dataset or, with a band (or sample) attribute, of one band. The
// dataset's items still hold for an expanded image; the band's describe
// the palette band, which the expanded image no longer has.
#ifndef QUORBEL_GDALMETADATA_H
#define QUORBEL_GDALMETADATA_H

#include <string>

namespace quorbel {

// The items of `xml` that belong to the dataset, each as it stands, in a
// GDALMetadata element of their own; empty when there is none, or when
// `xml` is not such a list.
std::string datasetmetadata(const std::string &xml);

}  // namespace quorbel

#endif
