// The built-in model catalogue, carried in the program as one constant text.

#include <string_view>

namespace quorvella_gen::capabilities::detail {

// Gives the constant below external linkage. A namespace-scope const object is otherwise private
// to its own source file, so without this earlier declaration the definition would still compile
// here, but a reference from another source file would fail to link. The type and namespace in any
// other declaration have to match this one. The value is a view over a string literal, which lives
// as long as the program, so nobody owns or frees the text, and views cut from it stay valid. The
// text is plain JSON that still has to be parsed, so a mistake inside it gets past the compiler.
extern const std::string_view models_json;

// The raw literal runs to the first close parenthesis followed by json and a quote, so quotes and
// parentheses in the prose need no escaping, and a backslash would reach the JSON parser as
// written. Within a row, names must agree exactly, case included: each default_resolution appears
// in resolutions, and per_image, per_second and long_edge use those same keys (768P, not 768p).
// Each default_duration is listed in durations. Area tiers rise by max_pixels, each priced at its
// dearest listed size: 1024x1024 is 1048576 pixels, above 786432 and within 2058240, so that tier
// holds 0.05268 although 1920x1072 lists 0.03945.
const std::string_view models_json = R"json([
  {
    "id": "nano-banana-2",
    "label": "Nano Banana 2",
    "endpoint": "fal-ai/nano-banana-2",
    "edit_endpoint": "fal-ai/nano-banana-2/edit",
    "family": "nano",
    "resolutions": ["0.5K", "1K", "2K", "4K"],
    "default_resolution": "1K",
    "aspects": ["1:1", "16:9", "9:16", "4:3", "3:4", "3:2", "2:3", "21:9"],
    "auto_aspect_on_edit": true,
    "max_references": 14,
    "max_count": 4,
    "output_format": "png",
    "price": {
      "per_image": {"0.5K": 0.06, "1K": 0.08, "2K": 0.12, "4K": 0.16}
    },
    "price_source": "fal model page fal-ai/nano-banana-2, read 2026-10-14 ($0.08; 0.5K x0.75, 2K x1.5, 4K x2)",
    "prompt_max_chars": 50000,
    "prompt_warn_chars": 4000,
    "prompt_limit_source": "fal schema maxLength 50000; past ~4,000 characters detail starts to scatter (read 2026-10-15)"
  },
  {
    "id": "nano-banana-pro",
    "label": "Nano Banana Pro",
    "endpoint": "fal-ai/nano-banana-pro",
    "edit_endpoint": "fal-ai/nano-banana-pro/edit",
    "family": "nano",
    "resolutions": ["1K", "2K", "4K"],
    "default_resolution": "1K",
    "aspects": ["1:1", "16:9", "9:16", "4:3", "3:4", "3:2", "2:3", "21:9"],
    "auto_aspect_on_edit": true,
    "max_references": 14,
    "max_count": 4,
    "output_format": "png",
    "price": {
      "per_image": {"1K": 0.15, "2K": 0.15, "4K": 0.3}
    },
    "price_source": "fal model page fal-ai/nano-banana-pro, read 2026-10-14 ($0.15; 4K x2)",
    "prompt_max_chars": 50000,
    "prompt_warn_chars": 4000,
    "prompt_limit_source": "fal schema maxLength 50000; past ~4,000 characters detail starts to scatter (read 2026-10-15)"
  },
  {
    "id": "nano-banana-2.1",
    "label": "Nano Banana 2.1",
    "endpoint": "google/nano-banana-2.1",
    "edit_endpoint": "google/nano-banana-2.1/edit",
    "family": "nano",
    "resolutions": ["1K", "2K", "4K"],
    "default_resolution": "1K",
    "aspects": ["1:1", "16:9", "9:16", "4:3", "3:4", "3:2", "2:3", "21:9"],
    "auto_aspect_on_edit": true,
    "max_references": 14,
    "max_count": 4,
    "output_format": "png",
    "price": {
      "per_image": {"1K": 0.04, "2K": 0.059, "4K": 0.134},
      "per_reference": 0.002
    },
    "price_source": "fal model page google/nano-banana-2.1, read 2026-10-27 (token-billed; page table at medium thinking, ~100-token prompt: $0.040 1K, $0.059 2K, $0.134 4K; each input image ~$0.002). An estimate: tokens vary.",
    "prompt_max_chars": 50000,
    "prompt_warn_chars": 4000,
    "prompt_limit_source": "fal schema maxLength 50000 (read 2026-10-27)",
    "ref_token": "the {ordinal} image"
  },
  {
    "id": "seedream-4.5",
    "label": "Seedream 4.5",
    "endpoint": "fal-ai/bytedance/seedream/v4.5/text-to-image",
    "edit_endpoint": "fal-ai/bytedance/seedream/v4.5/edit",
    "family": "sized",
    "resolutions": ["2K", "4K"],
    "default_resolution": "2K",
    "aspects": ["1:1", "16:9", "9:16", "4:3", "3:4", "3:2", "2:3", "21:9"],
    "size": {
      "long_edge": {"2K": 2048, "4K": 4096},
      "min_side": 1920,
      "max_side": 4096,
      "min_pixels": 3686400,
      "max_pixels": 16777216
    },
    "max_references": 10,
    "max_count": 4,
    "price": {
      "per_image": {"2K": 0.04, "4K": 0.04}
    },
    "price_source": "fal model page fal-ai/bytedance/seedream/v4.5, read 2026-10-14 ($0.04 flat)",
    "prompt_max_chars": 4000,
    "prompt_warn_chars": 3000,
    "prompt_limit_source": "BytePlus: no more than ~600 English words; longer prompts scatter (read 2026-10-15)"
  },
  {
    "id": "seedream-5-pro",
    "label": "Seedream 5.0 Pro",
    "endpoint": "bytedance/seedream/v5/pro/text-to-image",
    "edit_endpoint": "bytedance/seedream/v5/pro/edit",
    "family": "sized",
    "resolutions": ["1K", "2K"],
    "default_resolution": "2K",
    "aspects": ["1:1", "16:9", "9:16", "4:3", "3:4", "3:2", "2:3", "21:9"],
    "size": {
      "long_edge": {"1K": 1536, "2K": 2048},
      "min_pixels": 921600,
      "max_pixels": 4624220
    },
    "max_references": 10,
    "max_count": 4,
    "output_format": "png",
    "price": {
      "per_image_by_area": [
        {"max_pixels": 2359296, "price": 0.0675},
        {"max_pixels": 4194304, "price": 0.135}
      ],
      "per_reference": 0.0045,
      "free_references": 1
    },
    "price_source": "fal model page bytedance/seedream/v5/pro, read 2026-10-27 (tentative: $0.0675 up to 1536x1536 of area, $0.135 up to 2048x2048; +$0.0045 per input image after the first)",
    "prompt_max_chars": 4000,
    "prompt_warn_chars": 3000,
    "prompt_limit_source": "no maxLength in the fal schema; same cap as Seedream 4.5 (read 2026-10-27)",
    "ref_token": "Figure {n}"
  },
  {
    "id": "gpt-image-2.5",
    "label": "GPT Image 2.5",
    "endpoint": "openai/gpt-image-2.5/flare/text-to-image",
    "edit_endpoint": "openai/gpt-image-2.5/flare/edit",
    "family": "openai",
    "resolutions": ["1K", "2K", "4K"],
    "default_resolution": "1K",
    "aspects": ["1:1", "16:9", "9:16", "4:3", "3:4", "3:2", "2:3", "21:9"],
    "size": {
      "long_edge": {"1K": 1024, "2K": 2560, "4K": 3840},
      "max_side": 3840,
      "min_pixels": 655360,
      "max_pixels": 8294400,
      "all_bounds": true
    },
    "max_references": 16,
    "max_count": 4,
    "output_format": "png",
    "price": {
      "per_image_by_area": [
        {"max_pixels": 786432, "price": 0.03612},
        {"max_pixels": 2058240, "price": 0.05268},
        {"max_pixels": 3686400, "price": 0.05529},
        {"max_pixels": 8294400, "price": 0.10008}
      ]
    },
    "price_source": "fal model page openai/gpt-image-2.5/flare, read 2026-10-27 (token-billed; page table at quality high: 1024x768 $0.03612, 1024x1024 $0.05268, 1024x1536 $0.04116, 1920x1072 $0.03945, 2560x1440 $0.05529, 3840x2160 $0.10008; tiers take the dearest size at or under each area). Excludes prompt and input-image tokens.",
    "prompt_max_chars": 32000,
    "prompt_warn_chars": 4000,
    "prompt_limit_source": "fal schema maxLength 32000 (read 2026-10-27)",
    "ref_token": "image {n}",
    "quality": "high"
  },
  {
    "id": "flux-3",
    "label": "FLUX 3",
    "endpoint": "blackforestlabs/flux-3/text-to-image",
    "edit_endpoint": "blackforestlabs/flux-3/edit-image",
    "family": "flux3",
    "resolutions": ["1K", "2K", "4K"],
    "default_resolution": "1K",
    "aspects": ["1:1", "16:9", "9:16", "4:3", "3:4", "3:2", "2:3", "21:9"],
    "auto_aspect_on_edit": true,
    "max_references": 10,
    "max_count": 1,
    "output_format": "png",
    "price": {
      "per_image": {"1K": 0.048, "2K": 0.192, "4K": 0.768}
    },
    "price_source": "fal model page blackforestlabs/flux-3, read 2026-10-27 ($0.048 per megapixel; 1K = 1 MP). 2K and 4K assumed 4 and 16 MP (UNVERIFIED); reference input not billed (UNVERIFIED).",
    "prompt_max_chars": 4000,
    "prompt_warn_chars": 2000,
    "prompt_limit_source": "no maxLength in the fal schema; our own cap (UNVERIFIED, read 2026-10-27)",
    "ref_token": "image {n}"
  },
  {
    "id": "kling-image-o3",
    "label": "Kling Image O3",
    "endpoint": "fal-ai/kling-image/o3/text-to-image",
    "edit_endpoint": "fal-ai/kling-image/o3/image-to-image",
    "family": "nano",
    "resolutions": ["1K", "2K", "4K"],
    "default_resolution": "2K",
    "aspects": ["1:1", "16:9", "9:16", "4:3", "3:4", "3:2", "2:3", "21:9"],
    "auto_aspect_on_edit": true,
    "max_references": 10,
    "max_count": 4,
    "output_format": "png",
    "price": {
      "per_image": {"1K": 0.028, "2K": 0.028, "4K": 0.056}
    },
    "price_source": "fal model page fal-ai/kling-image/o3, read 2026-10-27 ($0.028 1K/2K, 4K double)",
    "prompt_max_chars": 2500,
    "prompt_warn_chars": 2000,
    "prompt_limit_source": "fal schema maxLength 2500 (read 2026-10-27)",
    "ref_token": "@Image{n}"
  },
  {
    "id": "flux-2-dev",
    "label": "FLUX.2 [dev]",
    "endpoint": "fal-ai/flux-2",
    "edit_endpoint": "fal-ai/flux-2/edit",
    "family": "sized",
    "resolutions": ["1K", "2K"],
    "default_resolution": "1K",
    "aspects": ["1:1", "16:9", "9:16", "4:3", "3:4", "3:2", "2:3", "21:9"],
    "size": {
      "long_edge": {"1K": 1024, "2K": 2048},
      "min_side": 512,
      "max_side": 2048
    },
    "max_references": 4,
    "max_count": 4,
    "output_format": "png",
    "price": {"per_megapixel": 0.012, "input_megapixels_per_reference": 1},
    "price_source": "fal model page fal-ai/flux-2, read 2026-10-14 ($0.012 per MP of input and output; inputs resized to 1 MP)",
    "prompt_max_chars": 2000,
    "prompt_warn_chars": 1500,
    "prompt_limit_source": "FLUX.2 text encoder truncates at 512 tokens (~2,000 characters); the rest is dropped silently (read 2026-10-15)"
  },
  {
    "id": "kling-4",
    "label": "Kling 4.0",
    "family": "video",
    "resolutions": ["720p", "1080p"],
    "default_resolution": "1080p",
    "aspects": ["16:9", "9:16", "1:1", "21:9"],
    "max_references": 10,
    "max_count": 4,
    "price": {
      "per_second": {
        "720p": {"base": 0.157},
        "1080p": {"base": 0.235}
      }
    },
    "price_source": "docs/engineering/research/video-models-fal.md §1 (fal model page kling/v4, read 2026-10-27): $0.157/s 720p, $0.235/s 1080p. Sound always on: no switch in the schema (UNVERIFIED whether a silent render exists).",
    "prompt_max_chars": 26000,
    "prompt_limit_source": "fal schema maxLength 26000 (read 2026-10-27)",
    "media": "video",
    "video": {
      "modes": {
        "t2v": {
          "endpoint": "kling/v4/text-to-video",
          "duration_type": "int",
          "resolution": "resolution",
          "aspect": "aspect_ratio",
          "aspects": ["16:9", "9:16", "1:1", "21:9"],
          "audio": "always"
        },
        "i2v": {
          "endpoint": "kling/v4/image-to-video",
          "duration_type": "int",
          "resolution": "resolution",
          "start": "start_image_url",
          "start_required": true,
          "end": "end_image_url",
          "audio": "always"
        },
        "r2v": {
          "endpoint": "kling/v4/reference-to-video",
          "duration_type": "int",
          "resolution": "resolution",
          "aspect": "aspect_ratio",
          "aspects": ["auto", "16:9", "9:16", "1:1", "21:9"],
          "start": "start_image_url",
          "end": "end_image_url",
          "references": "image_urls",
          "frames_count_as_references": true,
          "audio": "always"
        }
      },
      "durations": [3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30],
      "default_duration": 5,
      "ref_token": "@Image{n}"
    }
  },
  {
    "id": "kling-3-pro",
    "label": "Kling 3.0 Pro",
    "family": "video",
    "resolutions": ["1080p"],
    "default_resolution": "1080p",
    "aspects": ["16:9", "9:16", "1:1"],
    "max_references": 4,
    "max_count": 4,
    "price": {
      "per_second": {
        "1080p": {"base": 0.112, "sound": 0.168, "refs": 0.224, "refs_sound": 0.336}
      }
    },
    "price_source": "fal model page fal-ai/kling-video/v3/pro, read 2026-10-26 ($0.112/s, $0.168/s with audio; elements $0.224/s, $0.336/s with audio). Reference limit 4 is ours until the V1 spike measures fal's.",
    "prompt_max_chars": 2500,
    "prompt_warn_chars": 2000,
    "prompt_limit_source": "fal Kling v3 prompt limit 2,500 characters (to confirm in the V1 spike)",
    "media": "video",
    "video": {
      "modes": {
        "t2v": {
          "endpoint": "fal-ai/kling-video/v3/pro/text-to-video",
          "duration_type": "string",
          "aspect": "aspect_ratio",
          "aspects": ["16:9", "9:16", "1:1"],
          "audio": {"flag": "generate_audio"},
          "negative_prompt": "negative_prompt"
        },
        "i2v": {
          "endpoint": "fal-ai/kling-video/v3/pro/image-to-video",
          "duration_type": "string",
          "start": "start_image_url",
          "start_required": true,
          "end": "end_image_url",
          "references": "elements",
          "reference_shape": "kling_elements",
          "audio": {"flag": "generate_audio"},
          "negative_prompt": "negative_prompt"
        }
      },
      "durations": [3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15],
      "default_duration": 5,
      "ref_token": "@Element{n}"
    }
  },
  {
    "id": "kling-o3",
    "label": "Kling O3 Omni",
    "family": "video",
    "resolutions": ["1080p"],
    "default_resolution": "1080p",
    "aspects": ["16:9", "9:16", "1:1"],
    "max_references": 7,
    "max_count": 4,
    "price": {
      "per_second": {
        "1080p": {"base": 0.112, "sound": 0.14}
      }
    },
    "price_source": "docs/engineering/research/video-models-fal.md §3 (Pro tier, 1080p; read 2026-10-27): $0.112/s, $0.14/s with audio. Limit 7 = elements + images (we send images only).",
    "prompt_max_chars": 2500,
    "prompt_limit_source": "fal schema prompt ≤2500 (read 2026-10-27)",
    "media": "video",
    "video": {
      "modes": {
        "t2v": {
          "endpoint": "fal-ai/kling-video/o3/pro/text-to-video",
          "duration_type": "string",
          "aspect": "aspect_ratio",
          "aspects": ["16:9", "9:16", "1:1"],
          "audio": {"flag": "generate_audio"}
        },
        "i2v": {
          "endpoint": "fal-ai/kling-video/o3/pro/image-to-video",
          "duration_type": "string",
          "start": "image_url",
          "start_required": true,
          "end": "end_image_url",
          "audio": {"flag": "generate_audio"}
        },
        "r2v": {
          "endpoint": "fal-ai/kling-video/o3/pro/reference-to-video",
          "duration_type": "string",
          "aspect": "aspect_ratio",
          "aspects": ["16:9", "9:16", "1:1"],
          "start": "start_image_url",
          "end": "end_image_url",
          "references": "image_urls",
          "audio": {"flag": "generate_audio"}
        }
      },
      "durations": [3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15],
      "default_duration": 5,
      "ref_token": "@Image{n}"
    }
  },
  {
    "id": "seedance-2",
    "label": "Seedance 2.0",
    "family": "video",
    "resolutions": ["480p", "720p", "1080p"],
    "default_resolution": "720p",
    "aspects": ["16:9", "9:16", "1:1", "4:3", "3:4", "21:9"],
    "max_references": 9,
    "max_count": 4,
    "price": {
      "per_second": {
        "480p": {"base": 0.173},
        "720p": {"base": 0.37},
        "1080p": {"base": 0.82}
      }
    },
    "price_source": "APPROXIMATE (token-billed: $0.0168 per 1k tokens on /us/, tokens ≈ h×w×s×24/1024). docs/engineering/research/video-models-fal.md §6: ≈$0.173/s 480p, ≈$0.37/s 720p; 1080p ≈$0.82/s is the doc's $0.68 (main endpoint) × 1.2 (/us/ rate). Same price with sound. 4k left out: no /us/ price.",
    "prompt_limit_source": "no maxLength in the fal schema",
    "media": "video",
    "video": {
      "modes": {
        "t2v": {
          "endpoint": "bytedance/seedance-2.0/us/text-to-video",
          "duration_type": "string",
          "resolution": "resolution",
          "aspect": "aspect_ratio",
          "aspects": ["auto", "21:9", "16:9", "4:3", "1:1", "3:4", "9:16"],
          "audio": {"flag": "generate_audio"}
        },
        "i2v": {
          "endpoint": "bytedance/seedance-2.0/us/image-to-video",
          "duration_type": "string",
          "resolution": "resolution",
          "aspect": "aspect_ratio",
          "aspects": ["auto", "21:9", "16:9", "4:3", "1:1", "3:4", "9:16"],
          "start": "image_url",
          "start_required": true,
          "end": "end_image_url",
          "audio": {"flag": "generate_audio"}
        },
        "r2v": {
          "endpoint": "bytedance/seedance-2.0/us/reference-to-video",
          "duration_type": "string",
          "resolution": "resolution",
          "aspect": "aspect_ratio",
          "aspects": ["auto", "21:9", "16:9", "4:3", "1:1", "3:4", "9:16"],
          "references": "image_urls",
          "audio": {"flag": "generate_audio"}
        }
      },
      "durations": [4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15],
      "default_duration": 5,
      "ref_token": "@Image{n}"
    }
  },
  {
    "id": "seedance-2-mini",
    "label": "Seedance 2.0 Mini",
    "family": "video",
    "resolutions": ["480p", "720p"],
    "default_resolution": "720p",
    "aspects": ["16:9", "9:16", "1:1", "4:3", "3:4", "21:9"],
    "max_references": 9,
    "max_count": 4,
    "price": {
      "per_second": {
        "480p": {"base": 0.0721},
        "720p": {"base": 0.1547}
      }
    },
    "price_source": "APPROXIMATE (token-billed: $0.007 per 1k tokens). docs/engineering/research/video-models-fal.md §6: ≈$0.0721/s 480p, ≈$0.1547/s 720p. Same price with sound.",
    "prompt_limit_source": "no maxLength in the fal schema",
    "media": "video",
    "video": {
      "modes": {
        "t2v": {
          "endpoint": "bytedance/seedance-2.0/mini/text-to-video",
          "duration_type": "string",
          "resolution": "resolution",
          "aspect": "aspect_ratio",
          "aspects": ["auto", "21:9", "16:9", "4:3", "1:1", "3:4", "9:16"],
          "audio": {"flag": "generate_audio"}
        },
        "i2v": {
          "endpoint": "bytedance/seedance-2.0/mini/image-to-video",
          "duration_type": "string",
          "resolution": "resolution",
          "aspect": "aspect_ratio",
          "aspects": ["auto", "21:9", "16:9", "4:3", "1:1", "3:4", "9:16"],
          "start": "image_url",
          "start_required": true,
          "end": "end_image_url",
          "audio": {"flag": "generate_audio"}
        },
        "r2v": {
          "endpoint": "bytedance/seedance-2.0/mini/reference-to-video",
          "duration_type": "string",
          "resolution": "resolution",
          "aspect": "aspect_ratio",
          "aspects": ["auto", "21:9", "16:9", "4:3", "1:1", "3:4", "9:16"],
          "references": "image_urls",
          "audio": {"flag": "generate_audio"}
        }
      },
      "durations": [4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15],
      "default_duration": 5,
      "ref_token": "@Image{n}"
    }
  },
  {
    "id": "gemini-omni-flash",
    "label": "Gemini Omni Flash 1.1",
    "family": "video",
    "resolutions": ["360p", "720p", "1080p", "4k"],
    "default_resolution": "720p",
    "aspects": ["16:9", "9:16"],
    "max_references": 10,
    "max_count": 4,
    "price": {
      "per_second": {
        "360p": {"base": 0.03},
        "720p": {"base": 0.1},
        "1080p": {"base": 0.15},
        "4k": {"base": 0.3}
      }
    },
    "price_source": "docs/engineering/research/video-models-fal.md §8 (read 2026-10-27): $0.03/s 360p, $0.10 720p, $0.15 1080p, $0.30 4K. Native sound, no switch (UNVERIFIED on fal output).",
    "prompt_max_chars": 20000,
    "prompt_limit_source": "fal schema prompt ≤20000 (read 2026-10-27)",
    "media": "video",
    "video": {
      "modes": {
        "t2v": {
          "endpoint": "google/gemini-omni-flash/v1.1/text-to-video",
          "duration_type": "int",
          "resolution": "resolution",
          "aspect": "aspect_ratio",
          "aspects": ["16:9", "9:16"],
          "audio": "always"
        },
        "i2v": {
          "endpoint": "google/gemini-omni-flash/v1.1/image-to-video",
          "duration_type": "int",
          "resolution": "resolution",
          "aspect": "aspect_ratio",
          "aspects": ["16:9", "9:16"],
          "start": "image_url",
          "start_required": true,
          "end": "end_image_url",
          "audio": "always"
        },
        "r2v": {
          "endpoint": "google/gemini-omni-flash/v1.1/reference-to-video",
          "duration_type": "int",
          "resolution": "resolution",
          "aspect": "aspect_ratio",
          "aspects": ["16:9", "9:16"],
          "references": "image_urls",
          "audio": "always"
        }
      },
      "durations": [3, 4, 5, 6, 7, 8, 9, 10],
      "default_duration": 8,
      "ref_token": "image {n}",
      "named_token": "{name} (image {n})"
    }
  },
  {
    "id": "wan-3",
    "label": "Wan 3.0",
    "family": "video",
    "resolutions": ["480p", "720p", "1080p"],
    "default_resolution": "1080p",
    "aspects": ["16:9", "9:16", "1:1", "4:3", "3:4"],
    "max_references": 10,
    "max_count": 4,
    "price": {
      "per_second": {
        "480p": {"base": 0.05},
        "720p": {"base": 0.1},
        "1080p": {"base": 0.2}
      }
    },
    "price_source": "docs/engineering/research/video-models-fal.md §10 (read 2026-10-27): $0.05/s 480p, $0.10 720p, $0.20 1080p; 'subject to change'. Same price with sound.",
    "prompt_max_chars": 20000,
    "prompt_limit_source": "fal schema prompt ≤20000 (read 2026-10-27)",
    "media": "video",
    "video": {
      "modes": {
        "t2v": {
          "endpoint": "alibaba/wan-3.0/text-to-video",
          "duration_type": "int",
          "resolution": "resolution",
          "aspect": "aspect_ratio",
          "aspects": ["adaptive", "16:9", "4:3", "1:1", "3:4", "9:16"],
          "audio": {"flag": "audio"}
        },
        "i2v": {
          "endpoint": "alibaba/wan-3.0/image-to-video",
          "duration_type": "int",
          "resolution": "resolution",
          "start": "start_image_url",
          "start_required": true,
          "end": "end_image_url",
          "audio": {"flag": "audio"}
        },
        "r2v": {
          "endpoint": "alibaba/wan-3.0/reference-to-video",
          "duration_type": "int",
          "resolution": "resolution",
          "aspect": "aspect_ratio",
          "aspects": ["adaptive", "16:9", "4:3", "1:1", "3:4", "9:16"],
          "references": "reference_image_urls",
          "audio": {"flag": "audio"}
        }
      },
      "durations": [2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30],
      "default_duration": 5,
      "ref_token": "Image {n}",
      "named_token": "{name} (Image {n})"
    }
  },
  {
    "id": "minimax-h3-max",
    "label": "MiniMax H3 Max",
    "family": "video",
    "resolutions": ["480P", "768P", "1080P"],
    "default_resolution": "768P",
    "aspects": ["16:9", "9:16", "1:1", "4:3", "3:4", "21:9"],
    "max_references": 9,
    "max_count": 4,
    "price": {
      "per_second": {
        "480P": {"base": 0.05},
        "768P": {"base": 0.08},
        "1080P": {"base": 0.16}
      }
    },
    "price_source": "docs/engineering/research/video-models-fal.md §12 (read 2026-10-27): list price $0.05/s 480P, $0.08 768P, $0.16 1080P (the 35% promo to Oct 31 is $0.0325 / $0.052 / $0.104; the list price keeps the estimate from undershooting). Reference tokens past 4,096 ($0.02 per 1k) not counted. Prompt-only goes to image-to-video without an image (fal routes it to text-to-video). Native sound, no switch (UNVERIFIED).",
    "prompt_max_chars": 50000,
    "prompt_limit_source": "fal schema prompt 1-50000 (read 2026-10-27)",
    "media": "video",
    "video": {
      "modes": {
        "t2v": {
          "endpoint": "minimax/h3-max/image-to-video",
          "duration_type": "number",
          "resolution": "resolution",
          "audio": "always"
        },
        "i2v": {
          "endpoint": "minimax/h3-max/image-to-video",
          "duration_type": "number",
          "resolution": "resolution",
          "start": "image_url",
          "end": "end_image_url",
          "audio": "always"
        },
        "r2v": {
          "endpoint": "minimax/h3-max/reference-to-video",
          "duration_type": "number",
          "resolution": "resolution",
          "aspect": "aspect_ratio",
          "aspects": ["adaptive", "21:9", "16:9", "4:3", "1:1", "3:4", "9:16"],
          "start": "image_url",
          "end": "end_image_url",
          "references": "reference_image_urls",
          "audio": "always"
        }
      },
      "durations": [1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15],
      "default_duration": 5,
      "ref_token": "Image {n}",
      "named_token": "{name} (Image {n})"
    }
  },
  {
    "id": "vidu-q4",
    "label": "Vidu Q4",
    "family": "video",
    "resolutions": ["540p", "720p", "1080p", "2K", "4K"],
    "default_resolution": "720p",
    "aspects": ["16:9", "9:16", "1:1", "4:3", "3:4"],
    "max_references": 12,
    "max_count": 4,
    "price": {
      "per_second": {
        "540p": {"base": 0.0315},
        "720p": {"base": 0.0665},
        "1080p": {"base": 0.084},
        "2K": {"base": 0.133},
        "4K": {"base": 0.273}
      }
    },
    "price_source": "docs/engineering/research/video-models-fal.md §13 (read 2026-10-27): $0.0315/s 540p, $0.0665 720p, $0.084 1080p, $0.133 2K, $0.273 4K; same price with sound. No prompt-only endpoint.",
    "prompt_max_chars": 5000,
    "prompt_limit_source": "fal schema prompt 1-5000 (read 2026-10-27)",
    "media": "video",
    "video": {
      "modes": {
        "i2v": {
          "endpoint": "fal-ai/vidu/q4/image-to-video",
          "duration_type": "int",
          "resolution": "resolution",
          "start": "image_url",
          "start_required": true,
          "audio": "always"
        },
        "r2v": {
          "endpoint": "fal-ai/vidu/q4/reference-to-video",
          "duration_type": "int",
          "resolution": "resolution",
          "aspect": "aspect_ratio",
          "aspects": ["16:9", "9:16", "4:3", "3:4", "1:1"],
          "references": "reference_image_urls",
          "audio": {"flag": "audio"}
        }
      },
      "durations": [3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16],
      "default_duration": 5,
      "ref_token": "[@reference_image_{n}]"
    }
  },
  {
    "id": "ltx-2.5-fast",
    "label": "LTX-2.5 Fast",
    "family": "video",
    "resolutions": ["720p", "1080p", "1440p", "2160p"],
    "default_resolution": "1080p",
    "aspects": [],
    "max_references": 0,
    "max_count": 4,
    "price": {
      "per_second": {
        "720p": {"base": 0.09},
        "1080p": {"base": 0.13},
        "1440p": {"base": 0.19},
        "2160p": {"base": 0.3}
      }
    },
    "price_source": "docs/engineering/research/video-models-fal.md §16 (read 2026-10-27): $0.09/s 720p, $0.13 1080p, $0.19 1440p, $0.30 2160p, sound included. Over 10 s only at 720p/1080p.",
    "prompt_max_chars": 5000,
    "prompt_limit_source": "fal schema prompt ≤5000 (read 2026-10-27)",
    "media": "video",
    "video": {
      "modes": {
        "t2v": {
          "endpoint": "lightricks/ltx-2.5/text-to-video/fast",
          "duration_type": "int",
          "resolution": "resolution",
          "audio": {"flag": "generate_audio"}
        },
        "i2v": {
          "endpoint": "lightricks/ltx-2.5/image-to-video/fast",
          "duration_type": "int",
          "resolution": "resolution",
          "start": "image_url",
          "start_required": true,
          "end": "end_image_url",
          "audio": {"flag": "generate_audio"}
        }
      },
      "durations": [6, 8, 10, 12, 14, 16, 18, 20],
      "default_duration": 6,
      "ref_token": "image {n}",
      "max_duration_by_resolution": {"1440p": 10, "2160p": 10}
    }
  }
])json";

}  // namespace quorvella_gen::capabilities::detail
