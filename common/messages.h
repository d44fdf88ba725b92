// Every text the programs write to the console, in one place.
//
// The texts are UTF-8 (a Linux console is UTF-8). A Windows build that must
// emit GBK compiles this header with that execution character set; nothing
// else in the code spells out a message.
#pragma once

namespace msg {

// Camera check
inline constexpr const char* kCameraWindow = "Test Camera";
inline constexpr const char* kCamera0Failed = "索引0失败，测试索引1...";
inline constexpr const char* kAllCamerasFailed = "所有索引都失败！";

// Environment report program
inline constexpr const char* kNoOpenClPlatform = "No OpenCL platform available.";
inline constexpr const char* kEnvReportDescription =
    "Prints OpenCV's build information, the thread and processor counts with "
    "the processor feature table, and the first OpenCL platform with its devices "
    "(or \"No OpenCL platform available.\" when there is none).";
inline constexpr const char* kEnvReportFailed = "Environment report failed: ";

// Gallery scan
inline constexpr const char* kErrorReadingDirectory = "Error reading directory: ";

// Feature extraction
inline constexpr const char* kOpenClEnabled = "OpenCL is available. Enabling OpenCL for DNN module.";
inline constexpr const char* kOpenClMissing = "OpenCL is not available. Using default backend and target.";
inline constexpr const char* kCouldNotLoadImage = "Could not load image: ";
inline constexpr const char* kPreprocessTime = "图片前期处理耗时: ";
inline constexpr const char* kInferenceTime = "模型推理耗时: ";
inline constexpr const char* kTotalTime = "总耗时: ";
inline constexpr const char* kMilliseconds = " 毫秒";

// Vector store
inline constexpr const char* kCantOpenDatabase = "Can't open database: ";
inline constexpr const char* kVecInitFailed = "初始化 sqlite-vec 扩展失败: ";
inline constexpr const char* kUnknownError = "未知错误";
inline constexpr const char* kCantInitVec = "Can't 初始化 sqlite-vec: ";
inline constexpr const char* kVecInitOk = "sqlite-vec 扩展初始化成功!";
inline constexpr const char* kVecTableMode = "使用sqlite-vec扩展进行向量存储和搜索";
inline constexpr const char* kPlainTableMode = "使用传统表结构扩展进行向量存储和搜索";
inline constexpr const char* kFailedCreateVecTable = "Failed to create vec0 table: ";
inline constexpr const char* kSqlError = "SQL error: ";
inline constexpr const char* kDimensionTooLargePrefix = "特征维度 ";
inline constexpr const char* kDimensionTooLargeSuffix = " 超出 sqlite-vec 上限 8192，改用传统表结构";
inline constexpr const char* kVecSearchMode = "使用sqlite-vec扩展进行向量搜索";
inline constexpr const char* kPlainSearchMode = "使用传统方法进行向量搜索";

// Retrieval run
inline constexpr const char* kOpenClAvailable = "opencl可用";
inline constexpr const char* kOpenClUnavailable = "opencl不可用";
inline constexpr const char* kHeaderTitle = "=== KALDERON图像检索系统 (SQLite-Vec版本) ===";
inline constexpr const char* kModelPath = "模型路径: ";
inline constexpr const char* kGalleryPath = "图库路径: ";
inline constexpr const char* kQueryImage = "查询图片: ";
inline constexpr const char* kDatabasePath = "数据库路径: ";
inline constexpr const char* kHeaderRule = "=========================================";
inline constexpr const char* kInitExtractor = "正在初始化KALDERON特征提取器...";
inline constexpr const char* kScanningGallery = "正在扫描图库中的图片...";
inline constexpr const char* kFoundPrefix = "找到 ";
inline constexpr const char* kFoundSuffix = " 张图片";
inline constexpr const char* kGalleryEmpty = "图库中没有找到有效的图片文件！";
inline constexpr const char* kInitDatabase = "正在初始化SQLite-Vec数据库...";
inline constexpr const char* kDbLoadResult = "数据库加载结果：";
inline constexpr const char* kRecordCount = "数据集数量：";
inline constexpr const char* kDbExistsPrefix = "数据库已存在 ";
inline constexpr const char* kDbExistsSuffix = " 条特征记录";
inline constexpr const char* kRebuilding = "重新构建数据库...";
inline constexpr const char* kExtractingGallery = "开始提取图库图片特征...";
inline constexpr const char* kFeatureDim = "特征维度: ";
inline constexpr const char* kProcessed = "] 已处理: ";
inline constexpr const char* kProcessFailed = "处理失败 [";
inline constexpr const char* kProcessFailedPath = "]: ";
inline constexpr const char* kWriteFailed = " (写入数据库失败)";
inline constexpr const char* kExtractionDone = "特征提取完成，耗时: ";
inline constexpr const char* kSeconds = " 秒";
inline constexpr const char* kSuccessCount = "成功处理图片数量: ";
inline constexpr const char* kDbRecordCount = "数据库记录数量: ";
inline constexpr const char* kNoFeatures = "没有成功提取任何图片特征！";
inline constexpr const char* kDbSaved = "数据库保存完成";
inline constexpr const char* kExtractingQuery = "正在提取查询图片特征: ";
inline constexpr const char* kNoQueryFeatures = "无法提取查询图片特征！";
inline constexpr const char* kQueryDone = "查询图片特征提取完成，维度: ";
inline constexpr const char* kSearching = "正在进行相似性搜索...";
inline constexpr const char* kResultsHeading = "\n=== 搜索结果 ===";
inline constexpr const char* kMostSimilar = "最相似的图片:";
inline constexpr const char* kSimilarityPrefix = " (相似度: ";
inline constexpr const char* kRetrievalDone = "\n图像检索完成！";
inline constexpr const char* kRunFailed = "程序执行出错: ";

// Demo query maker
inline constexpr const char* kQueryMakerUsage = "usage: demo-query-maker <input image> <output image>";
inline constexpr const char* kQueryMakerCannotRead = "demo-query-maker: cannot read image ";
inline constexpr const char* kQueryMakerCannotWrite = "demo-query-maker: cannot write image ";

// Retrieval evaluation (retrieval-eval)
inline constexpr const char* kEvalProgram = "retrieval-eval";
inline constexpr const char* kEvalDescription =
    "Measures how well an ONNX model finds the right product in a labelled gallery: each image's label is "
    "the name of the first folder below the gallery directory that holds it; images directly in the gallery "
    "directory are distractors. Without --queries every labelled gallery image is a query against all the "
    "others (leave one out). Prints Recall@1, @5 and @K, mAP and the similarity threshold that best separates "
    "right from wrong pairs, for the model and the baselines, then the worst queries.";
inline constexpr const char* kEvalSettingsTitle = "=== retrieval-eval ===";
inline constexpr const char* kEvalModel = "model:      ";
inline constexpr const char* kEvalBytes = " bytes, sha256 ";
inline constexpr const char* kEvalGallery = "gallery:    ";
inline constexpr const char* kEvalImages = " images: ";
inline constexpr const char* kEvalImagesFound = " images)";
inline constexpr const char* kEvalLabelledIn = " labelled in ";
inline constexpr const char* kEvalLabels = " labels, ";
inline constexpr const char* kEvalDistractors = " distractors";
inline constexpr const char* kEvalQueries = "queries:    ";
inline constexpr const char* kEvalLeaveOneOut = "leave one out (every labelled gallery image)";
inline constexpr const char* kEvalTopK = "top-k:      ";
inline constexpr const char* kEvalDatabase = "database:   ";
inline constexpr const char* kEvalDatabaseKept = " (kept)";
inline constexpr const char* kEvalDatabaseRemoved = " (removed at the end)";
inline constexpr const char* kEvalBaselines = "baselines:  ";
inline constexpr const char* kEvalNone = "none";
inline constexpr const char* kEvalThreads = "threads:    ";
inline constexpr const char* kEvalReused = "vectors reused from the kept database: ";
inline constexpr const char* kEvalProgressImages = " images, ";
inline constexpr const char* kEvalProgressRate = " images/s, ";
inline constexpr const char* kEvalProgressLeft = " s left";
inline constexpr const char* kEvalSkippedImage = "retrieval-eval: skipped ";
inline constexpr const char* kEvalLeftOut = "left out: ";
inline constexpr const char* kEvalNoOtherImage = "no other gallery image has its label";
inline constexpr const char* kEvalLabelNotInGallery = "no gallery image has its label";
inline constexpr const char* kEvalNotStored = "could not be written to the database";
inline constexpr const char* kEvalColumnMethod = "method";
inline constexpr const char* kEvalColumnQueries = "queries";
inline constexpr const char* kEvalColumnRecall = "R@";
inline constexpr const char* kEvalColumnMap = "mAP";
inline constexpr const char* kEvalColumnThreshold = "EER threshold";
inline constexpr const char* kEvalNoFigure = "-";
inline constexpr const char* kEvalSimilarity = "similarity: ";
inline constexpr const char* kEvalSimilarityL2 = "1 - L2 distance";
inline constexpr const char* kEvalSimilarityCosine = "cosine";
inline constexpr const char* kEvalDimension = ", vectors of ";
inline constexpr const char* kEvalFloats = " floats";
inline constexpr const char* kEvalNoHit = "(none)";
inline constexpr const char* kEvalDistractorLabel = "(no label)";
inline constexpr const char* kEvalWorstPrefix = "worst ";
inline constexpr const char* kEvalWorstSuffix = " queries (model):";
inline constexpr const char* kEvalWorstAp = "  AP ";
inline constexpr const char* kEvalWorstRank = "  first right at ";
inline constexpr const char* kEvalWorstFirst = "  first: ";
inline constexpr const char* kEvalSkippedCount = "skipped images: ";
inline constexpr const char* kEvalLeftOutCount = "queries left out: ";
inline constexpr const char* kEvalTimeSplit = "time: extraction ";
inline constexpr const char* kEvalTimeBaselines = " s, baselines ";
inline constexpr const char* kEvalTimeRanking = " s, ranking ";
inline constexpr const char* kEvalTimeReport = " s, report ";
inline constexpr const char* kEvalTimeEnd = " s";
inline constexpr const char* kEvalJsonWritten = "JSON written: ";
inline constexpr const char* kEvalReportWritten = "report written: ";
inline constexpr const char* kEvalFailed = "retrieval-eval: ";
inline constexpr const char* kEvalModelMissing = "model file not found: ";
inline constexpr const char* kEvalGalleryMissing = "gallery directory not found: ";
inline constexpr const char* kEvalQueriesMissing = "queries directory not found: ";
inline constexpr const char* kEvalNoLabelled = "no labelled image in the gallery ";
inline constexpr const char* kEvalNoLabelledHint =
    " (put each product's photos in a folder of its own below it)";
inline constexpr const char* kEvalNoImages = "no image could be read in the gallery ";
inline constexpr const char* kEvalNoAnswerable = "no query has a right answer in the gallery ";
inline constexpr const char* kEvalCannotLoadModel = "cannot load the model ";
inline constexpr const char* kEvalUnknownBaseline = "names an unknown baseline ";
inline constexpr const char* kEvalBaselineChoices = " (choose from hsv-hist, tiny-image, none)";
inline constexpr const char* kEvalOtherModel =
    " holds vectors another model made (drop --keep-db, or use another --db): ";
inline constexpr const char* kEvalOtherDimension = " holds vectors of another length than the model gives: ";
inline constexpr const char* kEvalCannotWrite = "cannot write ";
inline constexpr const char* kEvalCannotMakeDir = "cannot make the report directory ";
inline constexpr const char* kEvalCannotOpenDb = "cannot use the database ";
inline constexpr const char* kEvalReportTitle = "Retrieval evaluation";
inline constexpr const char* kEvalReportSummary = "Summary";
inline constexpr const char* kEvalReportPairs = "Similarity of right and wrong pairs";
inline constexpr const char* kEvalReportPerLabel = "Per label";
inline constexpr const char* kEvalReportWorstPrefix = "The ";
inline constexpr const char* kEvalReportWorstSuffix = " worst queries of the model";
inline constexpr const char* kEvalReportSheetNote =
    "Each row: the query at the left, its best hits to its right, framed green for the right label and red "
    "otherwise, with rank and similarity under each.";
inline constexpr const char* kEvalPlotRight = "right pairs";
inline constexpr const char* kEvalPlotWrong = "wrong pairs";
inline constexpr const char* kEvalPlotThreshold = "EER threshold ";
inline constexpr const char* kEvalPlotQuery = "query";

// Demo view maker
inline constexpr const char* kViewMakerUsage = "usage: demo-view-maker <input image> <output folder>";
inline constexpr const char* kViewMakerCannotRead = "demo-view-maker: cannot read image ";
inline constexpr const char* kViewMakerCannotWrite = "demo-view-maker: cannot write image ";

}  // namespace msg
