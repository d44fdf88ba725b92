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

// Inference engines, input prefetching and thread settings
inline constexpr const char* kOrtCannotLoad = "ONNX Runtime cannot load the network ";
inline constexpr const char* kOrtNoFloatInput = ": its first input is not a float tensor";
inline constexpr const char* kOrtNotFloatOutput = ": this output is not a float tensor: ";
inline constexpr const char* kOrtRunFailed = "ONNX Runtime failed on the network ";
inline constexpr const char* kOrtBlobNotFloat = ": the input blob is not a continuous float matrix";
inline constexpr const char* kBackboneNeedsOpenCv =
    "Features of intermediate layers need the opencv engine; this extractor runs onnxruntime";
inline constexpr const char* kEngineLinePrefix = "Inference engine: ";
inline constexpr const char* kEngineThreads = ", intra-op threads: ";
inline constexpr const char* kEngineThreadsDefault = "library default";
inline constexpr const char* kPrefetchOutOfOrder = "prefetched inputs out of order";

// index-bench
inline constexpr const char* kBenchDescription =
    "Makes a gallery of distinct photos and times the indexing loop on it, per network, engine and thread "
    "count, with and without images prepared ahead; prints a table of images per second, where the time "
    "went, page faults and peak memory.";
inline constexpr const char* kBenchNoPhotos = "no photo could be read in ";
inline constexpr const char* kBenchCannotWrite = "cannot write ";
inline constexpr const char* kBenchMaking = "index-bench: making ";
inline constexpr const char* kBenchImagesIn = " gallery images in ";
inline constexpr const char* kBenchRunning = "index-bench: ";
inline constexpr const char* kBenchThreadsPrefetch = " thread(s), prefetch ";

}  // namespace msg
