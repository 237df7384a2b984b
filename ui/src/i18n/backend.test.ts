import { describe, expect, it } from "vitest";
import { backend_text } from "./backend";
import { BACKEND_TEXTS, GIT_PRIVATE_FOLDER } from "./backend_texts";

const names = (text: string) => [...text.matchAll(/\{(\w+)\}/g)].map((m) => m[1]);
// Stand-ins that are no text of the catalogue, so that nested parts come back as they went in.
const filled = (template: string) => template.replace(/\{(\w+)\}/g, (_whole, name: string) => `X-${name}`);
const capital = (text: string) => text.charAt(0).toUpperCase() + text.slice(1);

describe("the back end's texts in English", () => {
  it("give every catalogue text and template back as its English", () => {
    const wrong = BACKEND_TEXTS.filter(([zh, en]) => backend_text(filled(zh), "en-US") !== capital(filled(en)));
    expect(wrong).toEqual([]);
  });

  it("hold each text once, with the same placeholders in both languages and no Chinese in the English", () => {
    const han = /[\u4e00-\u9fff]/;
    const zh_texts = BACKEND_TEXTS.map(([zh]) => zh);
    expect(zh_texts.filter((zh, i) => zh_texts.indexOf(zh) !== i)).toEqual([]);
    for (const [zh, en] of BACKEND_TEXTS) {
      expect(names(en).sort(), zh).toEqual(names(zh).sort());
      // The phrase the user types to confirm a restore is the back end's own.
      expect(han.test(en.replace("“恢复备份”", "")), en).toBe(false);
    }
  });

  const cases: [string, string, string, string][] = [
    ["a fixed text", "数据库未初始化", "数据库未初始化", "The database is not open"],
    ["a template with a name", "安排任务 周报", "安排任务 周报", "Scheduled task 周报"],
    ["a cause inside a sentence", "无法写入自启动项: 没有访问权限", "无法写入自启动项: 没有访问权限", "Could not write the autostart entry: access denied"],
    ["a label inside a sentence", "Work 标题 不能为空", "Work 标题 不能为空", "Project title cannot be empty"],
    ["a nested cause two deep", "备份操作失败：无法读取 ZIP 压缩包：磁盘空间不足", "备份操作失败：无法读取 ZIP 压缩包：磁盘空间不足",
      "The backup operation failed: Could not read the ZIP archive: the disk is full"],
    ["the layer's prefix", "migration error: 没有访问权限", "没有访问权限", "Access denied"],
    ["a missing record named by its table", "not found: task", "任务已不存在", "The task no longer exists"],
    ["a missing record named by a sentence", "not found: 资料已移除", "资料已移除", "The material was removed"],
    ["an argument fault", "invalid args `query` for command `search`: command search missing required key query",
      "操作未能完成：请求的内容不符合要求", "The action could not be completed: the request was not understood"],
    ["texts joined by ；", "请先连接同步文件夹；资料文件名称无效", "请先连接同步文件夹；资料文件名称无效",
      "Connect a sync folder first; Invalid material file name"],
    ["a kind of AI task", "未配置任务路由: translation", "未配置任务路由: 翻译", "No model is chosen for “Translation”"],
    ["a job's failure holding its cause as thrown", "分析运行 #2 失败：migration error: 配置错误: 未配置任务路由: global_analysis",
      "分析运行 #2 失败：未配置任务路由: 全局分析", "Analysis run #2 failed: No model is chosen for “Global analysis”"],
    ["a reason run on into another text", "暂不支持在本地读取 .tex 文件的正文。尚未配置专家分析模型，可在“设置 › AI 任务分工”中选择后重新读取。",
      "暂不支持在本地读取 .tex 文件的正文。尚未配置专家分析模型，可在“设置 › AI 任务分工”中选择后重新读取。",
      "Reading the text of .tex files locally is not supported yet. No expert analysis model is chosen yet; choose one under “Settings › AI task routing” and read again."],
    ["a note ending in 。 run on into another text",
      "已读取可提取正文；图表、扫描页或嵌入图片尚未核对，可尝试模型完整读取。尚未配置专家分析模型，可在“设置 › AI 任务分工”中选择后重新读取。",
      "已读取可提取正文；图表、扫描页或嵌入图片尚未核对，可尝试模型完整读取。尚未配置专家分析模型，可在“设置 › AI 任务分工”中选择后重新读取。",
      "The extractable text was read; charts, scanned pages and embedded images are not checked yet. A full model reading can cover them. "
        + "No expert analysis model is chosen yet; choose one under “Settings › AI task routing” and read again."],
    ["a note that learns why no model reads the rest",
      "已读取可提取正文；图表、扫描页或嵌入图片尚未核对，可尝试模型完整读取。当前接口没有此格式的文件读取通道，资料已保存；可更换专家分析模型后重试",
      "已读取可提取正文；图表、扫描页或嵌入图片尚未核对，可尝试模型完整读取。当前接口没有此格式的文件读取通道，资料已保存；可更换专家分析模型后重试",
      "The extractable text was read; charts, scanned pages and embedded images are not checked yet. A full model reading can cover them. "
        + "This interface cannot read files of this format; the material was saved. Choose another expert analysis model and try again"],
    ["a code before the sentence", `GIT_PRIVATE_FOLDER_REQUIRED：${GIT_PRIVATE_FOLDER[0]}`, GIT_PRIVATE_FOLDER[0], GIT_PRIVATE_FOLDER[1]],
    ["a code inside a nested cause", `备份操作失败：GIT_PRIVATE_FOLDER_REQUIRED：${GIT_PRIVATE_FOLDER[0]}`, `备份操作失败：${GIT_PRIVATE_FOLDER[0]}`,
      `The backup operation failed: ${GIT_PRIVATE_FOLDER[1]}`],
    ["a locked keyring behind the credential prefix", "凭据存储错误: 系统密钥环已锁定。请在“密码和密钥”中解锁“登录”密钥环，然后重试",
      "凭据存储错误: 系统密钥环已锁定。请在“密码和密钥”中解锁“登录”密钥环，然后重试",
      "Credential storage error: The system keyring is locked. Unlock the “Login” keyring in “Passwords and Keys”, then try again"],
    ["a text the catalogue lacks", "周报里的某句话", "周报里的某句话", "周报里的某句话"],
    ["an English text", "upstream exploded", "upstream exploded", "Upstream exploded"],
  ];
  it.each(cases)("%s", (_name, sent, chinese, english) => {
    expect(backend_text(sent, "zh-CN")).toBe(chinese);
    expect(backend_text(sent, "en-US")).toBe(english);
  });
});
