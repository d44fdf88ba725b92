// The demo's changed photos: the query copy of the retrieval demo and the
// seven changed views of each labelled folder of the evaluation demo. Both
// are deterministic: the same input always gives the same files. Each
// function reads one photo, writes JPEG files and returns the exit code of
// its program: 0, or -1 after a line on standard error naming the file that
// could not be read or written.
#pragma once

#include <string>

namespace demo {

// Writes to `outputPath` a copy of the photo cropped a little (unevenly, so
// it is not just a zoom), rescaled and made brighter.
int writeQueryCopy(const std::string& inputPath, const std::string& outputPath);

// Writes into `folder` (which must exist), each as a JPEG (quality 90 unless
// said otherwise):
//   crop.jpg    an uneven crop (12% left, 5% right, 8% top, 10% bottom)
//   scale.jpg   half the size
//   light.jpg   brighter and lower in contrast (x 0.75 + 60)
//   dark.jpg    darker and higher in contrast (x 1.3 - 45)
//   rotate.jpg  turned by 7 degrees, the corners filled by the border
//   blur.jpg    a Gaussian blur (sigma 2.5)
//   jpeg.jpg    JPEG quality 12
int writeChangedViews(const std::string& inputPath, const std::string& folder);

}  // namespace demo
