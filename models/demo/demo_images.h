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

// Writes into `folder` (which must exist) `count` views random-01.jpg,
// random-02.jpg, ..., each a harder change of the photo, all of them
// together: turned by up to 30 degrees either way (the corners filled by the
// border), cropped to 55-90% of each side at a random place, resized to 35-100%,
// each colour channel scaled by 0.7-1.3 and offset by up to 35 levels, half
// of them blurred (sigma 1-3.5), and saved at JPEG quality 25-90. Drawn from
// a generator seeded by `seed` and the file name of the photo (not its
// folder), so the same photo and seed give the same files anywhere.
int writeRandomViews(const std::string& inputPath, const std::string& folder, int count, int seed);

// Writes into `gallery` (which must exist) four near-identical products made
// from the photo, each a folder named after the photo's file name without
// its extension and the kind of product, FOLDER/STEM-KIND:
//   original    the photo
//   recoloured  the photo with its hues turned by 90 degrees
//   relabelled  the photo with a white label bearing a dark mark stuck on
//               its lower left (a third of the width, a quarter of the height)
//   recropped   the middle 60% of the photo, enlarged back to its size
// Each folder holds the product itself (product.jpg) and `views` mild views
// of it (view-01.jpg, ...): turned by up to 6 degrees, cropped to 80-95% of
// each side, resized to 40-100%, lit by one gain (0.85-1.15) and offset (up
// to 20 levels) for all channels, a third of them slightly blurred, JPEG
// quality 50-90. The views keep what tells the products apart (colour,
// label, framing), so a search must tell near-identical products apart.
// Seeded as writeRandomViews.
int writeProductViews(const std::string& inputPath, const std::string& gallery, int views, int seed);

}  // namespace demo
