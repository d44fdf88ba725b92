// Every text the programs write to the console, in one place.
//
// The texts are UTF-8 (a Linux console is UTF-8). A Windows build that must
// emit GBK compiles this header with that execution character set; nothing
// else in the code spells out a message.
#pragma once

namespace msg {

// Camera check
inline constexpr const char* kCameraWindow = "Test Camera";
// Says that index 0 failed and index 1 is tried next. Both numbers are part of the text, so it
// fits only a fall-back from camera 0 to camera 1.
inline constexpr const char* kCamera0Failed = "索引0失败，测试索引1...";
inline constexpr const char* kAllCamerasFailed = "所有索引都失败！";
// camera-check with --source, --frames or --no-window
inline constexpr const char* kCannotOpenSource = ": cannot open the source ";
// The fragments of this line carry their own colon, commas and spaces. The backend's name goes
// behind this one, the rate in front of kCheckFps and the code behind kCheckFourcc.
inline constexpr const char* kCheckBackend = ": backend ";
inline constexpr const char* kCheckFps = " fps";
inline constexpr const char* kCheckFourcc = ", FOURCC ";
inline constexpr const char* kCheckMeasured = "measured: ";
inline constexpr const char* kCheckTotal = "read: ";
inline constexpr const char* kCheckNoFrame = ": no frame came from ";
// Joins with the two fragments below around two counts: "clip.mp4 ended after 40 of the 100 frames
// asked".
inline constexpr const char* kCheckEndedAfter = " ended after ";
inline constexpr const char* kCheckOfAsked = " of the ";
inline constexpr const char* kCheckFramesAsked = " frames asked";
// Repeats the title from kCameraWindow inside the literal, so a new window title has to be entered
// here as well.
inline constexpr const char* kCheckNoDisplay =
    "camera-check: no display for the window \"Test Camera\" (DISPLAY is not set); use --no-window";

// Environment report program
inline constexpr const char* kCpusAllowed = "CPUs allowed: ";
// The line reads "CPUs allowed: 4 of 16 (affinity mask: 8, cgroup cpu.max quota: 4", with
// kCpusAllowedNoQuota where there is no quota to print. The closing parenthesis is in none of
// these fragments, so the printing code has to add it.
inline constexpr const char* kCpusAllowedOf = " of ";
inline constexpr const char* kCpusAllowedAffinity = " (affinity mask: ";
inline constexpr const char* kCpusAllowedQuota = ", cgroup cpu.max quota: ";
inline constexpr const char* kCpusAllowedNoQuota = "none";
inline constexpr const char* kNoOpenClPlatform = "No OpenCL platform available.";
// Quotes kNoOpenClPlatform word for word, full stop included. The two have to change together, or
// the help promises a line that the program does not print.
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
// The labels for preprocessing, inference and total time end in a space and kMilliseconds begins
// with one, so a line is label, number and unit with nothing added: "总耗时: 35 毫秒".
inline constexpr const char* kPreprocessTime = "图片前期处理耗时: ";
inline constexpr const char* kInferenceTime = "模型推理耗时: ";
inline constexpr const char* kTotalTime = "总耗时: ";
inline constexpr const char* kMilliseconds = " 毫秒";

// Vector store
inline constexpr const char* kCantOpenDatabase = "Can't open database: ";
inline constexpr const char* kVecInitFailed = "初始化 sqlite-vec 扩展失败: ";
// Fills the place of a reason when no reason text came back. A null const char* must not go into a
// stream or a std::string, so this text has to be chosen before the message is put together.
inline constexpr const char* kUnknownError = "未知错误";
inline constexpr const char* kCantInitVec = "Can't 初始化 sqlite-vec: ";
inline constexpr const char* kVecInitOk = "sqlite-vec 扩展初始化成功!";
inline constexpr const char* kVecTableMode = "使用sqlite-vec扩展进行向量存储和搜索";
// The fall-back beside kVecTableMode: vectors go into an ordinary table instead of a sqlite-vec
// one. kPlainSearchMode and kVecSearchMode make the same distinction for searching.
inline constexpr const char* kPlainTableMode = "使用传统表结构扩展进行向量存储和搜索";
inline constexpr const char* kFailedCreateVecTable = "Failed to create vec0 table: ";
inline constexpr const char* kSqlError = "SQL error: ";
inline constexpr const char* kDimensionTooLargePrefix = "特征维度 ";
// Follows the dimension: "特征维度 9000 超出 sqlite-vec 上限 8192" says that 9000 is over the limit and
// that the plain table is used instead. The 8192 is part of the text, here and again in
// kEvalReportReadingText, so neither follows a constant in the store.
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
// Has a fixed length and is not computed from kHeaderTitle. A Chinese character usually takes two
// terminal columns but three bytes in UTF-8, so the byte length of the title would not give a
// matching rule.
inline constexpr const char* kHeaderRule = "=========================================";
inline constexpr const char* kInitExtractor = "正在初始化KALDERON特征提取器...";
inline constexpr const char* kScanningGallery = "正在扫描图库中的图片...";
inline constexpr const char* kFoundPrefix = "找到 ";
// The count stands between prefix and suffix, "找到 20 张图片", because the Chinese measure word
// follows the number. A text with only a prefix could not say this.
inline constexpr const char* kFoundSuffix = " 张图片";
inline constexpr const char* kGalleryEmpty = "图库中没有找到有效的图片文件！";
inline constexpr const char* kGalleryFolderSearched = "图库文件夹: ";  // after kGalleryEmpty: the folder as given
inline constexpr const char* kInitDatabase = "正在初始化SQLite-Vec数据库...";
inline constexpr const char* kDbLoadResult = "数据库加载结果：";
inline constexpr const char* kRecordCount = "数据集数量：";
inline constexpr const char* kDbExistsPrefix = "数据库已存在 ";
inline constexpr const char* kDbExistsSuffix = " 条特征记录";
inline constexpr const char* kRebuilding = "重新构建数据库...";
inline constexpr const char* kExtractingGallery = "开始提取图库图片特征...";
inline constexpr const char* kFeatureDim = "特征维度: ";
// Begins with the bracket that closes a progress counter; the opening bracket is not part of the
// text and has to be printed with the counter. kProcessFailed differs: it ends with its own
// opening bracket, which kProcessFailedPath closes.
inline constexpr const char* kProcessed = "] 已处理: ";
inline constexpr const char* kProcessFailed = "处理失败 [";
inline constexpr const char* kProcessFailedPath = "]: ";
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
// The leading newline gives an empty line above the heading, provided that the line before was
// ended. kRetrievalDone relies on the same.
inline constexpr const char* kResultsHeading = "\n=== 搜索结果 ===";
inline constexpr const char* kMostSimilar = "最相似的图片:";
// Opens a parenthesis behind the image path that the code printing the similarity has to close.
inline constexpr const char* kSimilarityPrefix = " (相似度: ";
inline constexpr const char* kRetrievalDone = "\n图像检索完成！";
// image-retrieval --queries and --output
inline constexpr const char* kQueryPathMissing = "查询路径不存在: ";        // a --queries path that is not there
inline constexpr const char* kQueryFolderEmpty = "查询文件夹中没有图片: ";  // a --queries folder without images
inline constexpr const char* kQueryFailed = "查询失败: ";                   // one query of several could not be searched
inline constexpr const char* kQueriesHeader = " 张查询图片 (--queries)";    // the header's query line: N query images
// The pause after the results (standard error): "等待 100 秒后退出（--no-pause 跳过）",
// wait 100 seconds before leaving (--no-pause skips it).
inline constexpr const char* kPausePrefix = "等待 ";
inline constexpr const char* kPauseSuffix = " 秒后退出（--no-pause 跳过）";
inline constexpr const char* kRunFailed = "程序执行出错: ";

// Demo query maker
inline constexpr const char* kQueryMakerCannotRead = "demo-query-maker: cannot read image ";
inline constexpr const char* kQueryMakerCannotWrite = "demo-query-maker: cannot write image ";

// eval-bench and camera-search-bench: their photo folders
inline constexpr const char* kEvalBenchProgram = "eval-bench";
// Starts with the colon that follows a program's name, so more than one program can use it:
// "eval-bench: cannot read the photo (left out): a.jpg". The next two texts have no such colon and
// read as whole reasons.
inline constexpr const char* kBenchCannotReadPhoto = ": cannot read the photo (left out): ";
inline constexpr const char* kBenchNoReadablePhoto = "no readable photo in ";
inline constexpr const char* kBenchCannotReadNamedPhoto = "cannot read the photo ";

// The benches' --work-dir: "cannot make the work folder DIR: REASON"
inline constexpr const char* kWorkDirCannotMake = "cannot make the work folder ";
// The REASON for a work folder whose name already belongs to a file. The colon between folder and
// reason is in neither text.
inline constexpr const char* kWorkDirIsFile = "it is a file";

// Any program stopped by Ctrl-C or SIGTERM: "<program>: interrupted by SIGINT"
inline constexpr const char* kInterruptedBy = ": interrupted by ";

// Program edges: the demo query maker's usage, the sqlite-vec file, the
// network's input and the main directory
inline constexpr const char* kQueryMakerDescription =
    "Writes a changed copy of a photo (cropped unevenly, rescaled to 80% and made brighter) as a JPEG: "
    "the demo's query image. The same input always gives the same output file.";
inline constexpr const char* kVecFileMissing = "no such file: ";
inline constexpr const char* kVecFileNotRegular = "not a regular file: ";
inline constexpr const char* kVecPathFromEnvironment = " (named by SQLITE_VEC_PATH)";
inline constexpr const char* kVecPathInstalled = " (installed beside the program; set SQLITE_VEC_PATH to use another copy)";
inline constexpr const char* kVecPathBuiltIn = " (the path found at build time; set SQLITE_VEC_PATH to use another copy)";
// "The model M does not fit the bench's input (one 1x3x640x640 float blob): "
// (the size of the input contract in force) followed by one of the reasons below.
inline constexpr const char* kModelPrefix = "The model ";
inline constexpr const char* kModelDoesNotFitPrefix = " does not fit the bench's input (one ";
inline constexpr const char* kModelDoesNotFitSuffix = " float blob): ";
// Joins with the suffix to "it has 2 inputs". The plural is enough: a single input is no reason
// for a misfit by its count, and kModelNoInput covers none.
inline constexpr const char* kModelInputCountPrefix = "it has ";
inline constexpr const char* kModelInputCountSuffix = " inputs";
inline constexpr const char* kModelNoInput = "it has no input";
inline constexpr const char* kModelInputPrefix = "its input is ";
inline constexpr const char* kModelInputShapeless = " (no declared shape)";
// A scalar does have a declared shape, one with no dimensions. An input that declares no shape at
// all gets kModelInputShapeless instead. Either one follows the input's name after
// kModelInputPrefix.
inline constexpr const char* kModelInputScalar = " (a scalar)";
inline constexpr const char* kModelInputsUnreadable = "its inputs cannot be read from the file";
// Begins with "and" because it continues kModelInputsUnreadable: first the inputs could not be
// read from the file, then the trial run with a blank blob failed too. The reason for the second
// failure goes behind the colon.
inline constexpr const char* kModelForwardFailed = " and a forward pass of a blank blob failed: ";
inline constexpr const char* kMainDirMissing = "main directory does not exist: ";
inline constexpr const char* kMainDirNotDirectory = "main directory is not a directory: ";
// Live search (camera-search)
inline constexpr const char* kLiveWindow = "Camera Search";
// Adjacent literals are joined without a separator, so each piece brings its own trailing space or
// newline. The last sentence names both -1 and 255 because a shell sees only the low eight bits of
// an exit status, and those of -1 are 255.
inline constexpr const char* kLiveDescription =
    "Live product search: shows what the camera (or a video file, an image sequence, a stream) sees in the "
    "window \"Camera Search\", and beside it the gallery images most similar to it, found with your ONNX network "
    "in an SQLite vector store made by image-retrieval (--db) or built here from a gallery folder (--gallery).\n"
    "Every N-th frame is a query, run on a worker thread so the window never waits for it. Keys in the window: "
    "q ends, space freezes and unfreezes the results, s saves the frame and its results (PNG contact sheet and "
    "text file) into --save-dir. With --no-window no display is needed and every query's results go to standard "
    "output.\n"
    "At the end: frames read, queries run, median and 90th-percentile milliseconds per query and stage. "
    "Exit code 0, or -1 (255 in the shell) on every failure.";
inline constexpr const char* kLiveSource = "source: ";
inline constexpr const char* kLiveFrame = "frame ";
inline constexpr const char* kLiveBoxes = "boxes: ";
inline constexpr const char* kLiveQueryRegion = ", query region ";
inline constexpr const char* kLiveFramesRead = "frames read: ";
inline constexpr const char* kLiveQueriesRun = "queries run: ";
// Goes behind a stage's name: "inference: median 21.4 ms, p90 25.0". kLiveP90 brings the unit of
// the first number; the unit of the second has to be added after it.
inline constexpr const char* kLiveMedian = ": median ";
inline constexpr const char* kLiveP90 = " ms, p90 ";
inline constexpr const char* kLiveNoQueryYet = "no query finished yet";
inline constexpr const char* kLiveFrozen = "results frozen (space goes on)";
inline constexpr const char* kLiveUnfrozen = "results live again";
inline constexpr const char* kLiveFrozenMark = " | FROZEN (space goes on)";
inline constexpr const char* kLiveSimilarityLabel = "similarity ";
inline constexpr const char* kLiveProduct = " product ";
// Begins with a comma so that it can be hung behind a similarity; kLiveSameProductWord is the same
// verdict where it stands alone.
inline constexpr const char* kLiveSameProductMark = ", same product";
inline constexpr const char* kLiveSameProductWord = "same product";
inline constexpr const char* kLiveNoHit = "no hit";
inline constexpr const char* kLiveBest = "best: ";
inline constexpr const char* kLiveNoThreshold = " (no threshold)";
// The signs in this text and the next fix the boundary: a similarity equal to the threshold is the
// same product. With a threshold of 0.65, a hit at 0.65 reads "same product (>= 0.65" and one at
// 0.649 "not the same product (< 0.65". The code that compares has to use >= to agree with them.
inline constexpr const char* kLiveSameProduct = ", same product (>= ";
inline constexpr const char* kLiveNotSameProduct = ", not the same product (< ";
inline constexpr const char* kLiveLegend = "keys: q quit | space freeze | s save";
inline constexpr const char* kLiveLegendFrozen = "keys: q quit | space unfreeze | s save";
// The space key is absent here, unlike in the two legends above: after the last frame no new
// results come that could be frozen.
inline constexpr const char* kLiveLegendEnded = "end of the source: the last frame stays | keys: q quit | s save";
inline constexpr const char* kLiveFrozenBanner = "FROZEN";
inline constexpr const char* kLiveEndedBanner = "END OF SOURCE";
inline constexpr const char* kLiveThreshold = "threshold: ";
inline constexpr const char* kEvalThresholdRecorded = "same-product threshold recorded in ";
inline constexpr const char* kEvalThresholdRecordedEnd = " (the model's equal-error threshold, for camera-search)";
inline constexpr const char* kEvalCannotRecordThreshold = "cannot record the same-product threshold in ";
inline constexpr const char* kLiveThresholdGiven = " (--threshold)";
inline constexpr const char* kLiveThresholdRecorded =
    " (recorded in the database by retrieval-eval: its equal-error threshold for this model)";
// Takes the place of the number behind kLiveThreshold, which is why it starts without a space.
// kLiveThresholdGiven and kLiveThresholdRecorded follow a number and do start with one.
inline constexpr const char* kLiveThresholdNone =
    "none (no verdict; --threshold S sets one, retrieval-eval --keep-db --db records one in the database)";
// The second half is kLiveThresholdOtherModelEnd, with the recorded model between them;
// kLiveThresholdUnusable, which is declared in between, is a message of its own. A threshold found
// with another network says nothing about this one's similarities, so the text gives no verdict.
inline constexpr const char* kLiveThresholdOtherModel = "none (the database records ";
// The range is that of 1 minus the distance for vectors of length 1: equal vectors are 0 apart and
// give 1, opposite ones are 2 apart and give -1. A cosine has the same range.
inline constexpr const char* kLiveThresholdUnusable =
    "none (the threshold the database records is not a number from -1 to 1, ignored; --threshold S sets one)";
inline constexpr const char* kLiveThresholdOtherModelEnd =
    ", found by retrieval-eval with another model file; --threshold S sets one)";
inline constexpr const char* kLiveSourceEnded = "end of the source: the last frame and its results stay until q";
inline constexpr const char* kLiveSaved = "saved: ";
inline constexpr const char* kLiveSaveFailed = "camera-search: cannot save the results: ";
inline constexpr const char* kLiveCannotCreateDir = "cannot create the directory ";
inline constexpr const char* kLiveCannotWrite = "cannot write ";
// Holds the window title of kLiveWindow and the program's name as plain text, so a change to
// either constant does not reach this message.
inline constexpr const char* kLiveNoDisplay =
    "camera-search: no display for the window \"Camera Search\" (DISPLAY is not set); use --no-window";
inline constexpr const char* kLiveCannotLoadModel = "camera-search: cannot load the model ";
inline constexpr const char* kLiveCannotLoadDetector = "camera-search: cannot load the detector ";
inline constexpr const char* kLiveDatabaseMissing = "camera-search: database not found: ";
inline constexpr const char* kLiveDatabaseEmpty = "camera-search: the database holds no image features: ";
// First of five fragments of one sentence: "camera-search: the database g.db holds vectors of 512
// floats, but the model net.onnx gives 768 floats". Vectors of unequal length have no distance, so
// no search is possible with such a pair.
inline constexpr const char* kLiveDimensionDatabase = "camera-search: the database ";
inline constexpr const char* kLiveDimensionHolds = " holds vectors of ";
inline constexpr const char* kLiveDimensionModel = " floats, but the model ";
inline constexpr const char* kLiveDimensionGives = " gives ";
inline constexpr const char* kLiveDimensionEnd = " floats";
inline constexpr const char* kLiveOtherModel = " was built by another model: it records ";
inline constexpr const char* kLiveThisModel = ", this model is ";
inline constexpr const char* kLiveProgram = "camera-search";
inline constexpr const char* kLiveSourceStopped = "camera-search: reading the source stopped: ";
// Has no program name in front and so can serve as the reason behind kLiveSourceStopped. The size
// of the first frame goes behind kLiveFrameSizeFirst for comparison.
inline constexpr const char* kLiveFrameSizeChanged = "the frame size changed at frame ";
inline constexpr const char* kLiveFrameSizeFirst = ", the first frame was ";
// The % signs are meant to be read by the user. The text must be streamed or joined, not passed as
// a printf format, where %d would ask for an argument that is not there.
inline constexpr const char* kLiveBadPattern =
    "camera-search: an image-sequence pattern holds one %d, as frames/%04d.jpg: ";
inline constexpr const char* kLiveClassesMissing = "camera-search: class names not found: ";
inline constexpr const char* kLiveQueryFailed = "camera-search: a query failed: ";
// Model bench
inline constexpr const char* kModelBenchProgram = "model-bench";
inline constexpr const char* kModelBenchDescription =
    "Times an ONNX network on this machine stage by stage (read, prepare, inference, flatten), per engine, "
    "backend and thread count, with warm-up runs left out; compares every backend's output with the CPU's, and "
    "lists the costliest layers.";
// Begins with the verb, so the name of the option at fault has to stand in front. kBenchKnownNames
// can follow the rejected name with the list of valid ones, and its parenthesis is left open for
// the caller to close.
inline constexpr const char* kBenchUnknownBackend = "has an unknown backend: ";
inline constexpr const char* kBenchUnknownEngine = "has an engine this program does not have: ";
inline constexpr const char* kBenchKnownNames = " (known: ";
inline constexpr const char* kBenchEmptyListItem = "has an empty item";
inline constexpr const char* kBenchCannotReadModel = "cannot read model file ";
inline constexpr const char* kBenchCannotLoadModel = "cannot load model ";
inline constexpr const char* kBenchCannotRunModel = "cannot run model ";
inline constexpr const char* kBenchNotOnnx = "not an ONNX model: ";
inline constexpr const char* kBenchNoImagesIn = "no image files in ";
inline constexpr const char* kBenchCannotWrite = "cannot write ";
inline constexpr const char* kBenchCannotStore = "could not store the vectors in ";
inline constexpr const char* kBenchNothingStored = "no image of the gallery was stored in ";
inline constexpr const char* kBenchNothingRan = "no engine and backend ran the model";
inline constexpr const char* kBenchOpenClMissing = "OpenCL is not available";
inline constexpr const char* kBenchFellBackPrefix = "OpenCV ran it as ";
// Follows kBenchFellBackPrefix and the name of what really ran. OpenCV's dnn module turns to
// another target by itself instead of failing, so without such a reason a row headed OpenCL could
// show times measured on the CPU.
inline constexpr const char* kBenchFellBackToCpu =
    " instead: its dnn module uses OpenCL on GPU devices only unless OPENCV_DNN_OPENCL_ALLOW_ALL_DEVICES=1, and "
    "picks a CPU device only with OPENCV_OPENCL_DEVICE=:CPU:";
inline constexpr const char* kBenchFellBackToFp32 = " instead: the device offers no fp16 (cl_khr_fp16)";
inline constexpr const char* kBenchSkippedLine = "model-bench: skipped ";
inline constexpr const char* kBenchModelHeading = "== Model ==";
inline constexpr const char* kBenchMachineHeading = "== Machine ==";
inline constexpr const char* kBenchSettingsHeading = "== Settings ==";
inline constexpr const char* kBenchSummaryHeading = "== Summary (total per image: read + prepare + inference + flatten) ==";
// The labels of the model, machine and settings blocks are padded to 17 characters, so the values
// line up in column 18: "file:" has 5 characters and 12 spaces, "vector length:" 14 and 3. A new
// label needs the same width.
inline constexpr const char* kBenchFile = "file:            ";
inline constexpr const char* kBenchSize = "size:            ";
inline constexpr const char* kBenchBytes = " bytes";
inline constexpr const char* kBenchSha256 = "sha256:          ";
inline constexpr const char* kBenchInput = "input:           ";
inline constexpr const char* kBenchOutput = "output:          ";
inline constexpr const char* kBenchVectorLength = "vector length:   ";
inline constexpr const char* kBenchFloats = " floats";
inline constexpr const char* kBenchLayerCount = "layers:          ";
inline constexpr const char* kBenchWeights = "weights:         ";
// "FLOPs (640x640): " at the size fed
inline constexpr const char* kBenchFlopsPrefix = "FLOPs (";
// Carries no padding, yet the label still comes to 17 characters for a size of seven: "FLOPs (" is
// 7, "640x640" is 7 and this is 3. A size such as 1280x1280 pushes its value two columns to the
// right.
inline constexpr const char* kBenchFlopsSuffix = "): ";
inline constexpr const char* kBenchFed = "fed:             ";
inline constexpr const char* kBenchFedSuffix = " (as the retrieval programs feed it)";
inline constexpr const char* kBenchRetrieval = "retrieval:       ";
inline constexpr const char* kBenchRetrievalTakes = "the retrieval programs take it";
inline constexpr const char* kBenchRetrievalRefuses = "the retrieval programs refuse it: ";
inline constexpr const char* kBenchUnknown = "unknown";
inline constexpr const char* kBenchOpenCv = "OpenCV:          ";
inline constexpr const char* kBenchThreads = "threads:         ";
inline constexpr const char* kBenchAllThreadsCpus = " (all), CPUs ";
inline constexpr const char* kBenchProcessor = "processor:       ";
inline constexpr const char* kBenchCpuFeatures = "CPU features:    ";
inline constexpr const char* kBenchOpenCl = "OpenCL:          ";
// Behind kBenchOpenCl goes either this with the device's name or one of the three texts below.
// kBenchOpenClNotAsked still says available: it reports a choice of this run, while
// kBenchOpenClNotAvailable is about the machine.
inline constexpr const char* kBenchOpenClDevice = "device ";
inline constexpr const char* kBenchOpenClNoDevice = "available, no device in use by OpenCV";
inline constexpr const char* kBenchOpenClNotAvailable = "not available";
inline constexpr const char* kBenchOpenClNotAsked = "available (no OpenCL backend asked for)";
inline constexpr const char* kBenchImages = "images:          ";
inline constexpr const char* kBenchOneImage = " (read on every run)";
inline constexpr const char* kBenchImagesInFolder = " images, the next one each run";
inline constexpr const char* kBenchWarmup = "warm-up:         ";
inline constexpr const char* kBenchWarmupSuffix = " runs per row, not counted";
inline constexpr const char* kBenchTimed = "timed:           ";
// A row can be timed by a number of runs or by a length of time, and the suffix behind the number
// tells which: "50 runs per row" or "10 s per row".
inline constexpr const char* kBenchRunsSuffix = " runs per row";
inline constexpr const char* kBenchSecondsSuffix = " s per row";
inline constexpr const char* kBenchReference = "agreement:       against the CPU output of ";
inline constexpr const char* kBenchGallery = ", and the top-5 of every image of ";
inline constexpr const char* kBenchGallerySuffix = " as a query";
// Opens a row's heading; kBenchRowRuns or kBenchRowSkipped ends it, and each of those brings the
// closing signs. A skipped row has no figures, and kBenchReason introduces the explanation
// instead.
inline constexpr const char* kBenchRowHeadingPrefix = "== ";
inline constexpr const char* kBenchRowHeadingThread = " thread";
inline constexpr const char* kBenchRowHeadingThreads = " threads";
inline constexpr const char* kBenchRowRuns = " runs ==";
inline constexpr const char* kBenchRowSkipped = ": skipped ==";
inline constexpr const char* kBenchReason = "reason: ";
// From "min" on, each heading ends ten columns after the one before: "median" is 4 spaces and 6
// letters, "p90" 7 spaces and 3 characters. The numbers have to be printed right-aligned in fields
// of ten to stand under them.
inline constexpr const char* kBenchStageHeader = "stage           min    median      mean       p90       p99       max  (ms)";
inline constexpr const char* kBenchThroughput = "throughput: ";
inline constexpr const char* kBenchImagesPerSecond = " images/s";
inline constexpr const char* kBenchStreamsThroughput = "; ";
inline constexpr const char* kBenchStreamsSideBySide = " streams side by side: ";
inline constexpr const char* kBenchAgreement = "agreement: max abs diff ";
inline constexpr const char* kBenchCosine = ", lowest cosine ";
inline constexpr const char* kBenchTop5Same = ", top-5 identical ";
// Overlap is the milder measure. Hits 1 2 3 4 6 against 1 2 3 4 5 are not identical, but they
// overlap in 4 of 5, so a backend with tiny rounding differences can lose the first figure and
// keep most of the second.
inline constexpr const char* kBenchTop5Overlap = ", top-5 overlap ";
inline constexpr const char* kBenchNoAgreement = "agreement: not measured (the reference did not run)";
inline constexpr const char* kBenchLayersHeading = "costliest layers (mean ms per run):";
inline constexpr const char* kBenchLayerHeader = "        ms   share  type                  name";
inline constexpr const char* kBenchLayerTypesHeading = "per layer type:";
inline constexpr const char* kBenchLayersTotal = "all layers: ";
inline constexpr const char* kBenchMs = " ms";
// The spacing is part of the table: the column widths of the rows have to match this text, and a
// changed heading must keep its width or the rows must change with it.
inline constexpr const char* kBenchSummaryHeader =
    "engine      backend      threads  median ms   images/s  speed-up  max abs diff  cosine     top-5 same";
inline constexpr const char* kBenchSlowerThan = "  slower than ";
inline constexpr const char* kBenchSummarySkipped = "  skipped";
// Joins with the suffix around the base's thread count. A row is compared only within its own
// engine and backend, so a speed-up of 2 in two different groups does not mean equal times.
inline constexpr const char* kBenchSpeedUpBase = "speed-up: relative to ";
inline constexpr const char* kBenchSpeedUpBaseSuffix = " of the same engine and backend";
// Keeping the database: failures with SQLite's reasons, the lock, the model
// record, batched commits and incremental updates
inline constexpr const char* kStoreReadFailed = "读取数据库失败: ";
inline constexpr const char* kNonFiniteRefused = "vector holds a NaN or an infinity";
inline constexpr const char* kRowWithoutPath = "a stored row has no image path (the database is damaged)";
inline constexpr const char* kNonFiniteSimilarity = "相似度不是有限数（库中向量含非有限值），不列出: ";
// For vectors whose values are finite but too large. A 32-bit float ends near 3.4e38, so a single
// difference of 2e19 squares to 4e38 and the distance becomes infinite. kNonFiniteSimilarity
// covers a NaN or an infinity already in the stored vector. Both texts say that the hit is not
// listed.
inline constexpr const char* kSimilarityOverflow = "相似度不是有限数（向量值过大，距离超出浮点范围），不列出: ";
inline constexpr const char* kNonFiniteFeatures = " (特征含非有限值)";
// Opens a parenthesis for SQLite's reason, which the caller closes after it. kNonFiniteFeatures
// above is complete as it stands.
inline constexpr const char* kWriteFailedBecause = " (写入数据库失败: ";
inline constexpr const char* kDbWriteFailed = "数据库无法写入，索引中止: ";
// Concerns the commit of a batch, not one row. A transaction is stored whole or not at all, so the
// rows of the open batch are gone while batches committed earlier remain; that is why only the
// last one is named.
inline constexpr const char* kBatchLost = "数据库无法写入，最后一批未保存: ";
// Output files (common/output_file.h).
inline constexpr const char* kOutputIsInput = "an output may not be one of the inputs: ";
// This text and the next are two directions of one clash. An output inside the input folder could
// be taken for an input by a later scan, and an output folder around the input folder could take
// the inputs with it when it is replaced.
inline constexpr const char* kOutputInInputFolder = "an output may not lie inside the input folder ";
inline constexpr const char* kOutputHoldsInputFolder = "an output folder may not hold the input folder ";
// Writing through a link would change the file it points to, which may lie anywhere, so the path
// is refused as it stands.
inline constexpr const char* kOutputIsLink = "an output at a symbolic link is not written through: ";
inline constexpr const char* kOutputIsFolder = "an output file is a folder: ";
inline constexpr const char* kOutputCannotWrite = "cannot write ";
// Names block devices and sockets only. A character device such as /dev/null or a pipe is not
// covered by this wording.
inline constexpr const char* kOutputIsDevice = "an output may not be a block device or a socket: ";
inline constexpr const char* kOutputSameFile = "two outputs name one file: ";
inline constexpr const char* kStandardOutput = "standard output";  // what "-" names
// Goes behind the output's name: "standard output: its reader closed it (SIGPIPE), the run
// stopped". It belongs to the case in which interruption::noteSignal records a broken pipe as a
// request to stop instead of letting the signal end the process.
inline constexpr const char* kReaderGone = ": its reader closed it (SIGPIPE), the run stopped";
inline constexpr const char* kClassesMissing = "类别名称文件不存在: ";
inline constexpr const char* kModelFileMissing = "模型文件不存在: ";
inline constexpr const char* kModelFileMissingHint = "（用 --model FILE 或 --main-dir DIR 指定）";
inline constexpr const char* kInputFileMissing = "input file not found: ";
// The words "left as it is" are a promise to the user: a file that is not SQLite may be something
// else named by mistake, so code that uses this text must not overwrite or delete it.
inline constexpr const char* kNotADatabase = "not an SQLite database, left as it is: ";
inline constexpr const char* kDatabaseInUse = "数据库正被另一个运行使用: ";
inline constexpr const char* kDatabaseLockedNotDeleted = "数据库被另一个连接锁定，未删除: ";
// Without a lock file two writers could not be kept apart, so the database is opened read-only.
// kDatabaseInUse is for a database that another run holds, kDatabaseLockedNotDeleted for a
// deletion that another connection's lock prevented.
inline constexpr const char* kDatabaseReadOnly = "数据库所在位置不可写（无法创建锁文件），以只读方式打开: ";
inline constexpr const char* kLiveDatabaseReadOnly =
    "camera-search: no lock file can be made beside the database, reading it read-only: ";
inline constexpr const char* kDatabaseFileFailed = "无法打开数据库文件 ";
inline constexpr const char* kLockFileFailed = "无法创建数据库锁文件 ";
inline constexpr const char* kQueryNonFinite = "查询图片特征含非有限值（NaN 或无穷大）: ";
inline constexpr const char* kDatabaseDamaged = "数据库已损坏: ";
// A warning and not a refusal: an older database has no record to compare the present model with,
// so it is used as it stands. kOtherModel is for a record that exists and disagrees.
inline constexpr const char* kNoModelRecord = "警告: 数据库没有模型记录（旧版数据库），按原样使用: ";
inline constexpr const char* kOtherModel = "数据库由另一个模型建立: ";
// The hint is closed in full-width parentheses and follows the details of kOtherModel. It names
// the option that permits a rebuild; kModelChangedRebuilding is the text for when the rebuild is
// done.
inline constexpr const char* kOtherModelHint = "（用 --rebuild-if-model-changed 重建）";
inline constexpr const char* kModelChangedRebuilding = "模型已更换，重建数据库: ";
// "数据库由另一种预处理建立: DB: 数据库记录 1x3x640x640, stretch, ...; 当前预处理 1x3x224x224, ..."
inline constexpr const char* kOtherPreprocessing = "数据库由另一种预处理建立: ";
inline constexpr const char* kCurrentPreprocessing = "; 当前预处理 ";
// "（与数据库相符的选项: --input-size 224x224，或不给出这些选项；或用 --rebuild-if-model-changed 重建）"
inline constexpr const char* kMatchingOptions = "（与数据库相符的选项: ";
inline constexpr const char* kMatchingOptionsEnd = "，或不给出这些选项；或用 --rebuild-if-model-changed 重建）";
inline constexpr const char* kPreprocessingChangedRebuilding = "预处理已更换，重建数据库: ";
inline constexpr const char* kOtherVectorLength = "数据库的向量长度与模型不同: ";
inline constexpr const char* kUpdating = "增量更新数据库...";
// Each label comes before its number: "更新结果: 新增 3, 更新 1, 删除 0, 未变 20, 失败 0, 未能检查 0". The order of
// the numbers therefore has to follow the order of these constants.
inline constexpr const char* kUpdateCounts = "更新结果: 新增 ";
inline constexpr const char* kUpdateUpdated = ", 更新 ";
inline constexpr const char* kUpdateRemoved = ", 删除 ";
inline constexpr const char* kUpdateUnchanged = ", 未变 ";
inline constexpr const char* kUpdateFailed = ", 失败 ";
// Counted apart from the removed images: a file that could not be looked at is not known to be
// gone, so it must not be reported as deleted or as unchanged.
inline constexpr const char* kUpdateUnchecked = ", 未能检查 ";
inline constexpr const char* kRecordedModel = ": 数据库记录 ";
inline constexpr const char* kCurrentModel = "; 当前模型 ";
inline constexpr const char* kBytes = " bytes";
// Gives the two lengths behind kOtherVectorLength: "数据库 512, 模型 768". The database's number comes
// first.
inline constexpr const char* kVectorLengthDatabase = "数据库 ";
inline constexpr const char* kVectorLengthModel = ", 模型 ";
inline constexpr const char* kCannotReadModel = "cannot read the model file: ";
// Retrieval evaluation (retrieval-eval)
inline constexpr const char* kEvalProgram = "retrieval-eval";
// Only the first folder below the gallery makes the label: shoes/red/a.jpg has the label shoes,
// and red plays no part. An image lying directly in the gallery has no label, can be a wrong hit,
// and is not a query in the leave-one-out run.
inline constexpr const char* kEvalDescription =
    "Measures how well an ONNX model finds the right product in a labelled gallery: each image's label is "
    "the name of the first folder below the gallery directory that holds it; images directly in the gallery "
    "directory are distractors. Without --queries every labelled gallery image is a query against all the "
    "others (leave one out). Prints Recall@1, @5 and @K, mAP and the similarity threshold that best separates "
    "right from wrong pairs, for the model and the baselines, then the worst queries.";
inline constexpr const char* kEvalSettingsTitle = "=== retrieval-eval ===";
// The labels of the settings block are padded to 12 characters, so the values begin in column 13:
// "model:" has 6 characters and 6 spaces, "baselines:" 10 and 2.
inline constexpr const char* kEvalModel = "model:      ";
inline constexpr const char* kEvalBytes = " bytes, sha256 ";
inline constexpr const char* kEvalGallery = "gallery:    ";
// The counts are to add up: "100 images: 90 labelled in 9 labels, 10 distractors" has 90 + 10 =
// 100 images.
inline constexpr const char* kEvalImages = " images: ";
inline constexpr const char* kEvalImagesFound = " images)";
inline constexpr const char* kEvalLabelledIn = " labelled in ";
inline constexpr const char* kEvalLabels = " labels, ";
inline constexpr const char* kEvalDistractors = " distractors";
inline constexpr const char* kEvalQueries = "queries:    ";
// The query is itself in the gallery and would be its own best hit at distance 0. It has to be
// left out of its ranking, or Recall@1 would come to 1 for any network.
inline constexpr const char* kEvalLeaveOneOut = "leave one out (every labelled gallery image)";
inline constexpr const char* kEvalTopK = "top-k:      ";
inline constexpr const char* kEvalDatabase = "database:   ";
inline constexpr const char* kEvalDatabaseKept = " (kept)";
inline constexpr const char* kEvalDatabaseRebuiltKept = " (rebuilt, kept)";
inline constexpr const char* kEvalSweepNoCsv =
    "--csv writes the table of one model's evaluation; with --sweep or several --model the figures go to --json";
// One of three endings behind the database's path; the other two say that the file stays. This one
// announces a removal that is still to come, as it is printed with the settings.
inline constexpr const char* kEvalDatabaseRemoved = " (removed at the end)";
inline constexpr const char* kEvalBaselines = "baselines:  ";
inline constexpr const char* kEvalNone = "none";
inline constexpr const char* kEvalThreads = "threads:    ";
inline constexpr const char* kEvalReused = "vectors reused from the kept database: ";
// The progress fragments join to "120 images, 35.2 images/s, 14 s left", each bringing the unit of
// the number in front of it.
inline constexpr const char* kEvalProgressImages = " images, ";
inline constexpr const char* kEvalProgressRate = " images/s, ";
inline constexpr const char* kEvalProgressLeft = " s left";
// Quiet indexing (--quiet): the progress line's name and the summary line,
// "indexed: 20 images, 0 failed, 35.2 images/s; read median ... ms p90 ... ms, ..."
inline constexpr const char* kIndexingProgress = "indexing";
inline constexpr const char* kIndexedSummary = "indexed: ";
inline constexpr const char* kIndexedImages = " images, ";
inline constexpr const char* kIndexedFailed = " failed, ";
inline constexpr const char* kIndexedRate = " images/s";
inline constexpr const char* kEvalSkippedImage = "retrieval-eval: skipped ";
inline constexpr const char* kEvalLeftOut = "left out: ";
inline constexpr const char* kEvalNoOtherImage = "no other gallery image has its label";
// For a query whose label no gallery image has. kEvalNoOtherImage is the leave-one-out case, where
// the label's only image is the query. Either way there is no right hit to find, and average
// precision would divide by zero right images, so the query is left out instead of counted as 0.
inline constexpr const char* kEvalLabelNotInGallery = "no gallery image has its label";
inline constexpr const char* kEvalColumnMethod = "method";
inline constexpr const char* kEvalColumnQueries = "queries";
inline constexpr const char* kEvalColumnRecall = "R@";
inline constexpr const char* kEvalColumnMap = "mAP";
inline constexpr const char* kEvalColumnThreshold = "EER threshold";
// Stands in a cell that has no figure, so that a missing value cannot be read as 0.
inline constexpr const char* kEvalNoFigure = "-";
inline constexpr const char* kEvalSimilarity = "similarity: ";
// For vectors of length 1 the distance is 2 sin(angle / 2): equal vectors give similarity 1, 60
// degrees give distance 1 and similarity 0, opposite vectors give distance 2 and similarity -1.
// For longer vectors it has no lower bound.
inline constexpr const char* kEvalSimilarityL2 = "1 - L2 distance";
inline constexpr const char* kEvalSimilarityCosine = "cosine";
inline constexpr const char* kEvalDimension = ", vectors of ";
inline constexpr const char* kEvalFloats = " floats";
inline constexpr const char* kEvalNoHit = "(none)";
// A hit exists but lies directly in the gallery and so has no label. kEvalNoHit means that there
// was no hit at all.
inline constexpr const char* kEvalDistractorLabel = "(no label)";
inline constexpr const char* kEvalWorstPrefix = "worst ";
inline constexpr const char* kEvalWorstSuffix = " queries (model):";
// A line for one query reads "  AP 0.125  first right at 8  first: a.jpg". The numbers hang
// together: with a single right image at rank 8 the average precision is 1/8 = 0.125.
inline constexpr const char* kEvalWorstAp = "  AP ";
inline constexpr const char* kEvalWorstRank = "  first right at ";
inline constexpr const char* kEvalWorstFirst = "  first: ";
inline constexpr const char* kEvalSkippedCount = "skipped images: ";
inline constexpr const char* kEvalIndexRecall = "index: ";
inline constexpr const char* kEvalIndexRows = " rows, ef ";
inline constexpr const char* kEvalIndexM = ", m ";
inline constexpr const char* kEvalIndexProbes = ", probes ";
inline constexpr const char* kEvalOneDatabase =
    "may be given only once: the evaluation reads the gallery's vectors from one database and records its "
    "threshold there (gallery-merge joins shard databases into one)";
// This recall compares the index with exact search: the share of the exact hits that the index
// finds too. It is not the R@K of the table, which asks for the right label; an index can score 1
// here while the network finds wrong products.
inline constexpr const char* kEvalIndexRecallAt = ": recall@";
inline constexpr const char* kEvalIndexAgainst = " against exact search ";
inline constexpr const char* kEvalIndexQueries = " over ";
inline constexpr const char* kEvalIndexQueriesEnd = " queries";
inline constexpr const char* kEvalLeftOutCount = "queries left out: ";
// Each fragment ends the number before it and names the next stage: "time: extraction 12.0 s,
// baselines 3.1 s, ranking 0.4 s, report 1.0 s". A new stage means splitting the text between two
// of them.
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
// The choices are written out here, so a new baseline has to be added to this text as well as to
// the code that knows it.
inline constexpr const char* kEvalBaselineChoices = " (choose from hsv-hist, tiny-image, none)";
// Follows the database's name. Similarities between vectors of two networks mean nothing, so a
// kept database cannot be topped up with the new model's vectors. Other preprocessing changes the
// vectors as well and has its own text below.
inline constexpr const char* kEvalOtherModel =
    " holds vectors another model made (drop --keep-db, or use another --db): ";
inline constexpr const char* kEvalRecordedModel = "the database records ";
inline constexpr const char* kEvalThisModel = ", this model is ";
inline constexpr const char* kEvalOtherPreprocessing =
    " holds vectors made with other preprocessing (drop --keep-db, or use another --db): ";
inline constexpr const char* kEvalThisPreprocessing = ", this run feeds ";
// "; to match it: --input-size 224x224, or leave those options out"
inline constexpr const char* kMatchingOptionsEnglish = "; to match it: ";
inline constexpr const char* kMatchingOptionsEnglishEnd = ", or leave those options out";
inline constexpr const char* kLiveOtherPreprocessing = " holds vectors made with other preprocessing: ";
inline constexpr const char* kEvalOtherDimension = " holds vectors of another length than the model gives: ";
inline constexpr const char* kEvalCannotWrite = "cannot write ";
inline constexpr const char* kEvalCannotMakeDir = "cannot make the report directory ";
inline constexpr const char* kEvalCannotOpenDb = "cannot use the database ";
inline constexpr const char* kEvalReadOnlyWouldWrite = ": it is opened read-only, and the vectors of ";
// Joins after kEvalReadOnlyWouldWrite: ": it is opened read-only, and the vectors of 5 gallery
// images new or changed since it was stored would be written (first: a.jpg". The caller closes the
// parenthesis. Naming one image lets the user see what differs.
inline constexpr const char* kEvalReadOnlyImages = " gallery images new or changed since it was stored would be written (first: ";
inline constexpr const char* kEvalReportTitle = "Retrieval evaluation";
inline constexpr const char* kEvalNotOwnReport =
    "the report folder holds an index.html this program did not write, which it does not replace: ";
// Protects other files in a folder that the user named; the text above does the same for
// index.html. Both end before the path.
inline constexpr const char* kEvalNotReportFile =
    "the report folder holds a file this program did not write, which it does not replace: ";
inline constexpr const char* kEvalSweepTitle = "retrieval-eval sweep";
inline constexpr const char* kEvalReportSummary = "Summary";
// The report's own explanation of its figures (docs/metrics.md says more).
inline constexpr const char* kEvalReportReading = "How to read these figures";
// The array's length comes from its initialisers. Literals next to each other are one paragraph
// and a comma ends it, so a lost comma would merge two paragraphs without an error. An example for
// the AP entry: right images at ranks 1 and 3 give (1/1 + 2/3) / 2 = 0.83.
inline constexpr const char* kEvalReportReadingText[] = {
    "R@K: the share of queries with a right image (another image of the query's label) among their first K hits.",
    "AP: one query's average precision over its whole ranking, the mean of the precision at the rank of each right "
    "image (1: every right image before every wrong one); mAP: the mean of the queries' AP.",
    "EER threshold: the similarity at or above which a pair counts as the same product, chosen so that the share of "
    "right pairs below it and of wrong pairs at or above it are as equal as they can be; EER is that share.",
    "Similarity: 1 minus the Euclidean distance (the cosine for vectors above 8192 floats). For vectors of length 1, "
    "the baselines' and a normalised network's, it lies between -1 and 1 and is negative for vectors more than 60 "
    "degrees apart: negative values are ordinary, and only their order counts for R@K and mAP.",
    "More in the project's docs/metrics.md (Reading an evaluation).",
};
inline constexpr const char* kEvalReportPairs = "Similarity of right and wrong pairs";
inline constexpr const char* kEvalReportPerLabel = "Per label (the model's AP, worst first)";
inline constexpr const char* kEvalReportConfused = "Most confused labels (the model's first hits)";
// A pair of labels is counted by queries, not by images, and only the first hit matters. A wrong
// image at rank 2 does not show up here, however similar it is.
inline constexpr const char* kEvalReportConfusedNote =
    "Pairs of labels where a query of one had an image of the other as its first hit: how many queries, and the "
    "mean similarity of those first hits. Distractors are left out.";
inline constexpr const char* kEvalReportNoConfusion = "No query's first hit had another label.";
inline constexpr const char* kEvalReportLeftOut = "Queries left out";
inline constexpr const char* kEvalReportSkipped = "Images skipped";
inline constexpr const char* kEvalReportNone = "None.";
inline constexpr const char* kEvalReportFirstRight = " (first right)";
inline constexpr const char* kEvalReportDistractor = "distractor";
inline constexpr const char* kEvalReportCurve = "precision-recall points (CSV)";
inline constexpr const char* kEvalPlotCountAxis = "pairs";
// Wrong pairs far outnumber right ones: 10 labels with 10 images each give 450 right pairs and
// 4500 wrong ones. On a plain axis the right ones would be hard to see, while a log axis cannot
// show a count of 0 directly.
inline constexpr const char* kEvalPlotLogAxis = "pairs (log scale)";
inline constexpr const char* kEvalPlotRecall = "recall";
inline constexpr const char* kEvalPlotPrecision = "precision";
inline constexpr const char* kEvalReportWorstPrefix = "The ";
inline constexpr const char* kEvalReportWorstSuffix = " worst queries of the model";
// The frame colours are given in words, so they have to agree with the colours in which the sheet
// is drawn.
inline constexpr const char* kEvalReportSheetNote =
    "Each row: the query (framed blue), then its best hits, framed green for the right label, red for another "
    "label and grey for a distractor, with rank, label and similarity under each; when the first right image "
    "lies below them, it comes last with its rank. Every picture links to its file.";
inline constexpr const char* kEvalPlotRight = "right pairs";
inline constexpr const char* kEvalPlotWrong = "wrong pairs";
inline constexpr const char* kEvalPlotThreshold = "EER threshold ";
inline constexpr const char* kEvalPlotQuery = "query";

// Demo view maker
inline constexpr const char* kViewMakerDescription =
    "Writes seven changed views of a photo into a folder as JPEG files (crop, scale, light, dark, rotate, blur, "
    "and the photo at a low JPEG quality): the evaluation demo's labelled views. The same input always gives the "
    "same files.";
inline constexpr const char* kViewMakerCannotRead = "demo-view-maker: cannot read image ";
inline constexpr const char* kViewMakerCannotWrite = "demo-view-maker: cannot write image ";
// Inference engines, input prefetching and thread settings
inline constexpr const char* kOrtCannotLoad = "ONNX Runtime cannot load the network ";
// The texts that begin with a colon follow the network's name: "ONNX Runtime cannot load the
// network net.onnx: its first input is not a float tensor".
inline constexpr const char* kOrtNoFloatInput = ": its first input is not a float tensor";
inline constexpr const char* kOrtNotFloatOutput = ": this output is not a float tensor: ";
inline constexpr const char* kOrtRunFailed = "ONNX Runtime failed on the network ";
// The tensor is a flat buffer of floats, so a matrix with gaps between its rows cannot be handed
// over as it is.
inline constexpr const char* kOrtBlobNotFloat = ": the input blob is not a continuous float matrix";
// ONNX Runtime makes the shared pool together with its environment, and sessions that use it
// cannot resize it. A later session with another thread count or spinning setting therefore gets
// this message, which names both: "has 4 threads (spinning ...), this session asks for 8 threads
// (spinning ...".
inline constexpr const char* kOrtPoolInUse = ": the shared intra-op pool in use has ";
inline constexpr const char* kOrtPoolAsked = ", this session asks for ";
inline constexpr const char* kOrtPoolSpinning = " threads (spinning ";
inline constexpr const char* kOrtPoolNone = ": the runtime environment in use has no shared intra-op pool";
inline constexpr const char* kBackboneNeedsOpenCv =
    "Features of intermediate layers need the opencv engine; this extractor runs onnxruntime";
inline constexpr const char* kEngineLinePrefix = "Inference engine: ";
// "Network input: 224x224 (network file), stretch, RGB, mean 0,0,0, std 255,255,255 (default)"
inline constexpr const char* kInputLine = "Network input: ";
// The word in parentheses behind a setting, here for a value from the command line. It lets the
// user trace an unexpected input size to its source.
inline constexpr const char* kInputFromOption = "option";
inline constexpr const char* kInputFromDatabase = "database";
inline constexpr const char* kInputFromNetworkFile = "network file";
inline constexpr const char* kInputFromDefault = "default";
// Used where the matching options are listed: a database built without a switch is matched by
// leaving the switch out, and a switch has no value that could be shown instead. --layer and
// --normalize have the same form.
inline constexpr const char* kWithoutBgr = "without --bgr";
inline constexpr const char* kWithoutLayer = "without --layer";
inline constexpr const char* kWithoutNormalize = "without --normalize";
// "net.onnx: metadata property input_size is \"abc\", not WIDTHxHEIGHT, each 1 to 8192"
inline constexpr const char* kNetworkPropertyPrefix = ": metadata property ";
inline constexpr const char* kNetworkPropertyValue = " is \"";
inline constexpr const char* kNetworkPropertyExpected = "\", not ";
inline constexpr const char* kEngineThreads = ", intra-op threads: ";
inline constexpr const char* kEngineThreadsDefault = "library default";
// Streams times threads is the number of threads that can be busy at once: "2 streams x 4 threads"
// makes 8, to be held against the allowed CPUs at the end of the line. Singular and plural have a
// constant each.
inline constexpr const char* kEngineStream = " stream x ";
inline constexpr const char* kEngineStreams = " streams x ";
inline constexpr const char* kEngineThread = " thread";
inline constexpr const char* kEngineThreadsEach = " threads";
inline constexpr const char* kEngineBatch = ", batch ";
inline constexpr const char* kEngineCpuAllowed = " CPU allowed";
inline constexpr const char* kEngineCpusAllowed = " CPUs allowed";
inline constexpr const char* kStreamsNoMemory = "not enough memory for ";
// The fragments join to "not enough memory for 4 inference streams: 3 more need about 900 MB (300
// MB each), 600 MB available". It says 3 more because the first stream is loaded already: 3 x 300
// = 900.
inline constexpr const char* kStreamsNoMemoryMore = " inference streams: ";
inline constexpr const char* kStreamsNoMemoryNeed = " more need about ";
inline constexpr const char* kStreamsNoMemoryEach = " MB (";
inline constexpr const char* kStreamsNoMemoryEachEnd = " MB each), ";
inline constexpr const char* kStreamsNoMemoryAvailable = " MB available";
inline constexpr const char* kStreamsLoaded = "Inference streams loaded: ";
inline constexpr const char* kStreamsLowered = "inference streams lowered to ";
// The milder outcome of the same shortage: with one stream loaded and 600 MB free at 300 MB each,
// two more fit and the count is lowered from 4 to 3. kStreamsLoweredAvailable leads on to the free
// amount.
inline constexpr const char* kStreamsLoweredFit = " to fit in memory: each needs about ";
inline constexpr const char* kStreamsLoweredAvailable = " MB, ";
inline constexpr const char* kStreamsResident = ", resident memory: ";
inline constexpr const char* kPoolingNeedsMapPrefix = "--pooling ";
// Pooling reduces the H x W values of each channel to one. An output such as 1x512 has no H and W
// left, so there is nothing to pool, and the message shows the output's shape.
inline constexpr const char* kPoolingNeedsMapMiddle = " needs feature-map outputs (N x C x H x W), and output ";
inline constexpr const char* kPoolingNeedsMapIs = " is ";
inline constexpr const char* kPoolingNeedsMapSeparator = ": ";
// Contains "% i", which printf would take for a conversion, so this text must not be used as a
// format string. The number of resamples and the seed follow it, as the intervals can only be
// reproduced with both.
inline constexpr const char* kCompareTitle =
    "comparison on the same queries (95 % intervals: bootstrap over the queries, percentile method, ";
inline constexpr const char* kCompareSeed = " resamples, seed ";
inline constexpr const char* kCompareMethodsHeader =
    "method                                   queries    R@1 [95 %]              mAP [95 %]";
// Both methods are resampled with the same queries, so a hard query weighs on both and largely
// cancels in the difference. That is why a difference can be clear although the two separate
// intervals overlap.
inline constexpr const char* kComparePairsTitle = "paired differences (first minus second, the same queries drawn for both):";
// An interval from 0.01 to 0.05 excludes 0, one from -0.02 to 0.05 does not; only the first shows
// a difference at the stated level.
inline constexpr const char* kCompareExcludesZero = ", excludes 0: ";
inline constexpr const char* kCompareModelHeader = "== model ";
inline constexpr const char* kSweepTitle = "sweep: ";
inline constexpr const char* kSweepImages = " images, ";
inline constexpr const char* kSweepQueries = " queries (leave one out), every vector L2-normalised, best first";
inline constexpr const char* kSweepHeader =
    "layer                        input     pooling  floats     R@1     R@5     mAP  EER thr.   ms/img";
// Fills the layer column for the row that takes the network's own outputs and so needs no --layer.
inline constexpr const char* kSweepNetworkOutputs = "(network outputs)";
inline constexpr const char* kSweepBest = "best: ";
// Begins by closing the parenthesis opened behind the best setting's name, then leads on to the
// options that repeat it.
inline constexpr const char* kSweepUseIt = "); use it with: ";
inline constexpr const char* kLayersNeedOpenCv =
    "--layer needs the OpenCV engine (ONNX Runtime gives only the network's outputs)";
// Not a message: OpenCV puts this in front of an ONNX node's name when it imports a network. It
// has to match the library exactly, or a node asked for by its plain name is not found.
inline constexpr const char* kOpenCvOnnxLayerPrefix = "onnx_node!";
inline constexpr const char* kNoLayerPrefix = " has no layer ";
inline constexpr const char* kNoLayerSuffix = " (--layer)";
// The inputs of a batch are stacked into one blob, which has a single height, width and element
// type.
inline constexpr const char* kBatchBlobsDiffer = "the inputs of one batch differ in size or type";
inline constexpr const char* kBatchOutputPrefix = "output ";
// The result is split by its first dimension, one part per image. A batch of 8 needs an output
// such as 8x512; from 1x512 no image's vector could be told apart.
inline constexpr const char* kBatchOutputSuffix = " of the network does not have the batch's first dimension ";
inline constexpr const char* kBatchFixedPrefix = ": its input ";
inline constexpr const char* kBatchFixedSuffix = " has a fixed batch size, so it cannot take --batch ";
inline constexpr const char* kPrefetchNoMemory = "not enough memory for --prefetch ";
inline constexpr const char* kBatchNoMemory = "not enough memory for --batch ";
inline constexpr const char* kBatchNeeds = ": the batches need about ";
inline constexpr const char* kPrefetchNeeds = ": the read-ahead needs about ";
inline constexpr const char* kPrefetchMegabytes = " MB, ";
inline constexpr const char* kPrefetchAvailable = " MB available";
// Explains why the available figure is lower than the system's: with 600 MB still to be had, the
// line says 300 MB, and the rest stays free for inference and the database.
inline constexpr const char* kPrefetchHalf = " (half of the memory this process can still take)";
inline constexpr const char* kPrefetchLowered = "read-ahead lowered to ";
inline constexpr const char* kPrefetchLoweredImages = " images to fit in memory: ";
// The fragments join to "read-ahead lowered to 24 images to fit in memory: 32 need about 400 MB,
// 300 MB available". At 12.5 MB an image, 300 MB hold 24.
inline constexpr const char* kPrefetchNeedAbout = " need about ";
inline constexpr const char* kOutOfMemory = "out of memory, indexing stopped at image ";
// Reports a broken invariant, not a user's mistake. Inputs prepared ahead have to come back in the
// order they were asked for, since one taken for another would pair a vector with the wrong image.
inline constexpr const char* kPrefetchOutOfOrder = "prefetched inputs out of order";

// Threads that could not be started: "could not start the read-ahead's decode
// threads (3 wanted, 1 started): Resource temporarily unavailable"
// (common/worker_threads.h), and the indexing run that ends with it, naming
// the database: before anything was changed, or once it had begun.
inline constexpr const char* kThreadsNotStarted = "could not start ";
inline constexpr const char* kThreadsWanted = " wanted, ";
inline constexpr const char* kThreadsStarted = " started)";
// The names from here to kStreamLoaders fill the gap behind kThreadsNotStarted, so they are noun
// phrases in lower case. The opening parenthesis before the counts is in no constant and comes
// from the code that joins them.
inline constexpr const char* kReadAheadThreads = "the read-ahead's decode threads";
inline constexpr const char* kInferenceWorkers = "the inference streams' workers";
inline constexpr const char* kLiveQueryThread = "the live search's query thread";
inline constexpr const char* kIndexBuildThreads = "the search index's build threads";
inline constexpr const char* kIndexLoadThreads = "the search index's load checks";
inline constexpr const char* kMemorySearchWorkers = "the in-memory search's threads";
inline constexpr const char* kBenchStreamThreads = "the bench's stream threads";
inline constexpr const char* kStreamLoaders = "the threads loading the inference streams";
inline constexpr const char* kIndexingNotStartedKept = "indexing not started, the database left as it was: ";
inline constexpr const char* kIndexingNotStarted = "indexing not started, no image stored: ";

// index-bench
inline constexpr const char* kBenchDescription =
    "Makes a gallery of distinct photos and times the indexing loop on it, per network, engine and thread "
    "count, with and without images prepared ahead; prints a table of images per second, where the time "
    "went, page faults and peak memory.";
inline constexpr const char* kBenchNoPhotos = "no photo could be read in ";
inline constexpr const char* kBenchMaking = "index-bench: making ";
inline constexpr const char* kBenchImagesIn = " gallery images in ";
inline constexpr const char* kBenchRunning = "index-bench: ";
inline constexpr const char* kBenchThreadsPrefetch = " thread(s), prefetch ";

// model-bench on more than one engine
inline constexpr const char* kBenchEngineCpuOnly =
    "onnxruntime runs on the CPU only (its CPU execution provider; this build has no other)";
inline constexpr const char* kBenchLayersNone = "layers: none: ";
inline constexpr const char* kBenchNoLayerProfile =
    "this engine gives no per-layer times (the layer profile is OpenCV's)";
// Padded to the 17 characters of the other model-bench labels, so its value lines up with theirs.
inline constexpr const char* kBenchOnnxRuntime = "ONNX Runtime:    ";

// Search index and in-memory search
inline constexpr const char* kIndexTruncated = "is truncated";
// The states around here have no subject; the index file's name goes in front: "Index g.hnsw is
// damaged; building it from 50000 rows (m 16". They can end that way because an index holds
// nothing that the database could not give again.
inline constexpr const char* kIndexDamaged = "is damaged";
inline constexpr const char* kIndexNotAnIndex = "is not an index file";
inline constexpr const char* kIndexOtherFormat = "is of another version of the index file format";
inline constexpr const char* kIndexMissing = "does not exist";
inline constexpr const char* kIndexNoMemory = "cannot be read into memory";
inline constexpr const char* kIndexNeedsPrefix = " needs ";
inline constexpr const char* kIndexAvailable = " of memory, available: ";
inline constexpr const char* kIndexCannotSave = "cannot save the index ";
inline constexpr const char* kMemoryGalleryCannotRead = "cannot read the vectors of ";
inline constexpr const char* kMemoryGalleryTooBig = "the vectors of ";
inline constexpr const char* kVectorsNeed = " need ";
inline constexpr const char* kIndexPrefix = "Index ";
inline constexpr const char* kIndexAbsent = " does not exist";
inline constexpr const char* kIndexOtherModel = "was built for another model";
inline constexpr const char* kIndexOtherVectors = "holds vectors of ";
inline constexpr const char* kIndexFloatsTheDatabase = " floats, the database ";
inline constexpr const char* kIndexOtherDatabase = "was built for another database file";
inline constexpr const char* kIndexRows = "holds ";
inline constexpr const char* kIndexTheDatabase = " rows, the database ";
// The row count alone misses an exchange. With 100 rows, deleting row 5 and adding another leaves
// the count at 100 but raises the largest id from 100 to 101.
inline constexpr const char* kIndexLargestId = "has largest row id ";
inline constexpr const char* kIndexTheDatabases = ", the database ";
// Covers what count and largest id both miss, such as a vector replaced in its own row.
inline constexpr const char* kIndexDatabaseChanged = "is older than the database's last change";
// Ties in with --index-m: another m matters only when the option was given, which
// searchSettingsFrom passes on as mGiven. Without that, a file built with another m would be
// rebuilt on each run that names none.
inline constexpr const char* kIndexOtherM = "was built with m ";
// Rows marked deleted stay in the graph as nodes that a search still walks through but may not
// return. Past a fifth, more than 2000 in a graph of 10000, the file counts as worn and is built
// anew.
inline constexpr const char* kIndexManyDeleted = " holds more rows marked deleted than a fifth of its graph";
inline constexpr const char* kIndexBuilding = "; building it from ";
inline constexpr const char* kIndexRowsM = " rows (m ";
inline constexpr const char* kIndexRowsCommaM = " rows, m ";
inline constexpr const char* kIndexRowsComma = " rows, ";
inline constexpr const char* kIndexSaved = " saved (";
// The index exists in memory only, so a later run finds no file of it and has to build again. Like
// the texts for saved and loaded, it opens a parenthesis for the details.
inline constexpr const char* kIndexBuilt = " built, not saved (";
inline constexpr const char* kIndexLoaded = " loaded (";
inline constexpr const char* kIndexUpdated = " updated: ";
// From here on each constant is named for the number that comes after it, while its text belongs
// to the number before: "Index g.hnsw updated: 3 added, 1 replaced, 2 deleted; 50002 rows". The
// counts therefore go in as added, replaced, deleted, total.
inline constexpr const char* kIndexReplaced = " added, ";
inline constexpr const char* kIndexDeleted = " replaced, ";
inline constexpr const char* kIndexNowRows = " deleted; ";
inline constexpr const char* kIndexRowsEnd = " rows";
inline constexpr const char* kIndexFile = "the index ";
inline constexpr const char* kIndexOf = "the index of ";
inline constexpr const char* kIndexSearchMode = "Searching with the index (";
inline constexpr const char* kIndexSearchEf = " rows, ef ";
// The index only proposes candidates and the store compares them exactly. With ef 64 and 5 hits
// wanted, 64 candidates are compared and the best 5 remain, so the similarities shown are exact
// although a hit can be missed.
inline constexpr const char* kIndexSearchEnd = "), re-ranked by the store";
inline constexpr const char* kCompressedIndexOf = "the compressed index of ";
inline constexpr const char* kCompressedNeedsRows = " needs at least ";
// The cells and codes are learned from the stored vectors themselves, which is why a small
// database cannot have this index.
inline constexpr const char* kCompressedRowsToTrain = " rows to train, the database holds ";
inline constexpr const char* kCompressedRowsCells = " rows (";
inline constexpr const char* kCompressedCells = " cells, ";
// The figure shows what the compression saves: 50000 rows at 32 bytes take 1.6 MB, while the same
// rows as 512 floats of 4 bytes take 102.4 MB.
inline constexpr const char* kCompressedCodeBytes = "-byte codes";
inline constexpr const char* kCompressedSample = ", trained on ";
inline constexpr const char* kCompressedSampleRows = " rows)";
inline constexpr const char* kCompressedOtherCode = "was built with ";
inline constexpr const char* kCompressedSearchMode = "Searching with the compressed index (";
inline constexpr const char* kCompressedSearchProbes = " rows, ";
// Goes between the cells visited and the cells there are. 16 of 1024 is one cell in 64, so with
// 50000 evenly spread rows a query looks at about 780 codes. The next constant is again named for
// the number that follows it.
inline constexpr const char* kCompressedSearchOf = " of ";
inline constexpr const char* kCompressedSearchCandidates = " cells, ";
inline constexpr const char* kCompressedSearchEnd = " candidates), re-ranked by the store";
inline constexpr const char* kMemorySearchMode = "Searching in memory (";
inline constexpr const char* kMemorySearchThreads = " threads)";

// Shards of a gallery (--shard K/N) and runs that only index.
inline constexpr const char* kShardOther = "database of another shard: ";
// Joins to "it holds shard 2/8, asked for shard 3/8"; kShardDatabaseWhole takes its place for a
// database that was built without --shard. Adding to either would mix images of two shares.
inline constexpr const char* kShardDatabaseOf = "it holds shard ";
inline constexpr const char* kShardDatabaseWhole = "it holds the whole gallery";
inline constexpr const char* kShardAsked = ", asked for shard ";
inline constexpr const char* kShardOtherHash = "database placed its files in shards by the hash ";
// A different hash sends the same path to a different shard. Shards placed by two hashes would
// hold some images twice and leave others out, so the two must not be mixed.
inline constexpr const char* kShardHashKnown = ", this program by ";
// Possible with a small gallery: 3 images over 8 shards leave at least 5 shards empty.
inline constexpr const char* kShardEmpty = "no image of the gallery falls in shard ";
inline constexpr const char* kShardTaken = "shard ";
inline constexpr const char* kShardTakenOf = " of ";
// The place depends only on the path inside the gallery, so machines that share nothing agree on
// it, and a new image moves no other. The shares are only roughly equal: 1000 images in 4 shards
// give about 250 each.
inline constexpr const char* kShardTakenEnd = " images (by the SHA-256 of each path in the gallery)";
inline constexpr const char* kIndexOnlyDone = "indexed, no search: ";
inline constexpr const char* kIndexOnlyRows = " holds ";
inline constexpr const char* kIndexOnlyRowsEnd = " rows";
inline constexpr const char* kIndexOnlyShard = " of shard ";
inline constexpr const char* kMoreDatabaseMissing = "database not found: ";
inline constexpr const char* kMoreDatabaseUnusable = "cannot search the database ";
// A database searched twice would list each of its hits twice and push others out of the first K.
inline constexpr const char* kDatabaseNamedTwice = "--db names one database twice: ";

// gallery-merge.
inline constexpr const char* kMergeNoShards = "no shard database given";
inline constexpr const char* kMergeShardMissing = "shard database missing: ";
inline constexpr const char* kMergeShardUnreadable = "shard database cannot be read: ";
// Without a record it cannot be shown that the shard's vectors come from the same model as the
// others', so it cannot be merged.
inline constexpr const char* kMergeShardNoRecord = "shard database holds no model record: ";
inline constexpr const char* kMergeShardEmpty = "shard database holds no rows: ";
// Declared before the five kinds of mismatch that it follows in the message: "shard of another
// model than the first shard (a.db". The first shard given sets the standard for the rest, so the
// order on the command line decides which one is reported.
inline constexpr const char* kMergeThanFirst = " than the first shard (";
inline constexpr const char* kMergeOtherModel = "shard of another model";
inline constexpr const char* kMergeOtherPreprocessing = "shard of another preprocessing";
inline constexpr const char* kMergeOtherLength = "shard of another vector length";
inline constexpr const char* kMergeOtherGallery = "shard of another gallery root";
// Shards 2/4 and 3/8 come from different divisions of the gallery, so they can hold the same image
// while others are in neither.
inline constexpr const char* kMergeOtherShards = "shard of another split of the gallery";
inline constexpr const char* kMergeRecorded = ": it records ";
inline constexpr const char* kMergeFirstHas = ", the first ";
inline constexpr const char* kMergeShardTwice = "shard given twice, ";
// Within one split a path has exactly one shard, so a path found in two shows that the databases
// do not belong together. The two file names follow, joined by kMergeAnd.
inline constexpr const char* kMergePathTwice = "path in two shards: ";
inline constexpr const char* kMergeAnd = " and ";
// Putting the result in place would destroy one of its own sources, so the output must be a path
// that is not among the shards.
inline constexpr const char* kMergeOutputIsShard = "the merged database would replace a shard: ";
inline constexpr const char* kMergeWriteFailed = "cannot write the merged database: ";
// Writing and putting in place are separate steps with a text each: the database is completed
// first and only then gets its final name, so a failed merge leaves no half-written file under
// that name.
inline constexpr const char* kMergeRenameFailed = "cannot put the merged database in place: ";
inline constexpr const char* kMergeShardCopied = "copied ";
inline constexpr const char* kMergeRowsEnd = " rows";
inline constexpr const char* kMergeDone = "merged ";
inline constexpr const char* kMergeRowsFrom = " rows from ";
inline constexpr const char* kMergeShardsEnd = " shards";
// The counterpart of kCompressedRowsToTrain for a merge, where the rows counted are those of the
// shards together.
inline constexpr const char* kMergeRowsToTrain = " rows to train, the shards hold ";
inline constexpr const char* kMergeSomeShards = "gallery-merge: ";
inline constexpr const char* kMergeSomeShardsOf = " of ";
// The fragments join to "gallery-merge: 3 of 4 shards given, missing 2/4: the merged database
// holds part of the gallery". It tells the user that a search in the result can miss images, which
// the merged file by itself would not show.
inline constexpr const char* kMergeMissing = " shards given, missing ";
inline constexpr const char* kMergePartOfGallery = ": the merged database holds part of the gallery";

}  // namespace msg
